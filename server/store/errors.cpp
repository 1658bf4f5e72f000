/*
 * Stacks errors in layers and turns the stack into text: with_context puts a new Store error on
 * top of a copy of the old one, and error_chain follows the cause links down until one is null.
 */
#include "server/store/errors.h"

#include <memory>

namespace trov::store {

namespace {

// A CoreError seen as the cause of a boxed error.
class CauseOf final : public BoxedError {
 public:
  explicit CauseOf(CoreError e) : e_(std::move(e)) {}
  std::string display() const override { return e_.display(); }
  // Passing on the wrapped error's own cause keeps the older layers reachable for error_chain.
  std::shared_ptr<const BoxedError> cause() const override { return e_.cause(); }

 private:
  CoreError e_;
};

}  // namespace

CoreError with_context(std::string context, const CoreError& cause) {
  return CoreError::store(make_boxed_error(std::move(context), std::make_shared<CauseOf>(cause)));
}

CoreError as_store_error(const CoreError& e) {
  if (e.kind() == CoreError::Kind::Store) return e;
  return CoreError::store(make_boxed_error(e.display(), e.cause()));
}

std::string error_chain(const CoreError& e) {
  std::string s = e.display();
  for (auto c = e.cause(); c; c = c->cause()) {
    s += ": ";
    s += c->display();
  }
  return s;
}

}  // namespace trov::store
