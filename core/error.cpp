/*
 * Builds error values and renders them as text. Each factory fills only the fields its kind uses,
 * and the readers check the kind to choose which fields to look at. A Store error takes its text
 * and cause from the boxed error it shares.
 */
#include "core/error.h"

#include "core/quote.h"

namespace trov {

namespace {
class PlainError final : public BoxedError {
 public:
  PlainError(std::string t, std::shared_ptr<const BoxedError> c) : text_(std::move(t)), cause_(std::move(c)) {}
  std::string display() const override { return text_; }
  std::shared_ptr<const BoxedError> cause() const override { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const BoxedError> cause_;
};
}  // namespace

std::shared_ptr<const BoxedError> make_boxed_error(std::string text, std::shared_ptr<const BoxedError> cause) {
  return std::make_shared<PlainError>(std::move(text), std::move(cause));
}

CoreError CoreError::missing(const char* what, const Hash& hash) {
  CoreError e(Kind::Missing, {});
  // Only the pointer is kept, so the characters must outlive the error and its copies.
  e.what_ = what;
  e.hash_ = hash;
  return e;
}

CoreError CoreError::missing_deps(std::vector<Hash> deps) {
  CoreError e(Kind::MissingDeps, {});
  e.deps_ = std::move(deps);
  return e;
}

CoreError CoreError::store(std::shared_ptr<const BoxedError> inner) {
  CoreError e(Kind::Store, {});
  e.inner_ = std::move(inner);
  return e;
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Missing:
      return std::string("missing ") + what_ + " " + hash::short_hex(hash_);
    case Kind::MissingDeps: {
      std::string s = "graph change needs changes that are not applied: ";
      for (size_t i = 0; i < deps_.size(); ++i) {
        if (i) s += ", ";
        s += hash::short_hex(deps_[i]);
      }
      return s;
    }
    case Kind::Store:
      // A null inner error shows as empty text.
      return inner_ ? inner_->display() : std::string();
    default:
      return text_;
  }
}

std::string CoreError::debug() const {
  // Indexed by the numeric value of kind_, so the order must match the Kind enumerators.
  static const char* names[] = {"Invalid", "Corrupt", "Missing", "MissingDeps", "Conflict", "Signature", "Store"};
  std::string s = names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::Missing:
      return s + " { what: " + trov::quoted(what_) + ", hash: Hash(" + hash::short_hex(hash_) + ") }";
    case Kind::MissingDeps: {
      s += "([";
      // Two deps give MissingDeps([Hash(x), Hash(y)]), none gives MissingDeps([]).
      for (size_t i = 0; i < deps_.size(); ++i) s += (i ? ", Hash(" : "Hash(") + hash::short_hex(deps_[i]) + ")";
      return s + "])";
    }
    case Kind::Store:
      return s + "(" + trov::quoted(display()) + ")";
    default:
      return s + "(" + trov::quoted(text_) + ")";
  }
}

std::shared_ptr<const BoxedError> CoreError::cause() const {
  // Skips inner itself: display() already shows its text, so following the causes would repeat it.
  if (kind_ == Kind::Store && inner_) return inner_->cause();
  return nullptr;
}

bool CoreError::operator==(const CoreError& o) const {
  // Compares the shown text, so a Store's cause counts only if inner's display includes it.
  return kind_ == o.kind_ && display() == o.display();
}

}  // namespace trov
