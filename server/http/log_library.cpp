// The compiled part of spdlog, built into trov from the library's headers
// instead of linking libspdlog.so (see platform/fmt_library.cpp): the logger,
// its registry and formatter, and the console sinks the server writes to.
// Every file of the server sees spdlog as a compiled library
// (SPDLOG_COMPILED_LIB), so the definitions live here once.
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

#include <mutex>

template SPDLOG_API spdlog::logger::logger(std::string name, sinks_init_list::iterator begin,
                                           sinks_init_list::iterator end);
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;

// The sinks in use: the server's stderr sink and the registry's default
// colour sink, both locked.
namespace spdlog::sinks {
using details::console_mutex;
template class SPDLOG_API stdout_sink_base<console_mutex>;
template class SPDLOG_API stderr_sink<console_mutex>;
template class SPDLOG_API ansicolor_sink<console_mutex>;
template class SPDLOG_API ansicolor_stdout_sink<console_mutex>;
}  // namespace spdlog::sinks
