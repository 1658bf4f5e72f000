#pragma once

// A child process (no shell) driven through pipes on its standard input and
// output; its standard error goes to /dev/null. Ending the object closes
// the pipes and waits for the child.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/sys_result.h"

namespace trov::platform {

class Child {
 public:
  // The program is looked up on PATH.
  static SysResult<Child> spawn(const std::vector<std::string>& argv);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all the bytes to the child's input.
  SysResult<void> write(std::string_view bytes);
  // Reads up to `size` bytes of its output (0 at its end); interrupted
  // reads are retried.
  SysResult<size_t> read(char* buf, size_t size);
  // Closes the input and waits; the exit status.
  int finish();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace trov::platform
