#pragma once

// The one error value of the object model.

#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/hash.h"

namespace trov {

// An error of the storage layer beneath the object store (database, file
// system, network), carried whole inside CoreError::Store.
class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string display() const = 0;
  // The error this one was caused by, if any.
  virtual std::shared_ptr<const BoxedError> cause() const { return nullptr; }
};

// A plain boxed error with a fixed text and an optional cause.
std::shared_ptr<const BoxedError> make_boxed_error(std::string text,
                                                   std::shared_ptr<const BoxedError> cause = nullptr);

class CoreError {
 public:
  enum class Kind { Invalid, Corrupt, Missing, MissingDeps, Conflict, Signature, Store };

  static CoreError invalid(std::string text) { return CoreError(Kind::Invalid, std::move(text)); }
  static CoreError corrupt(std::string text) { return CoreError(Kind::Corrupt, std::move(text)); }
  static CoreError conflict(std::string text) { return CoreError(Kind::Conflict, std::move(text)); }
  static CoreError signature(std::string text) { return CoreError(Kind::Signature, std::move(text)); }
  // `what` names the kind of object looked for; it is always a literal.
  static CoreError missing(const char* what, const Hash& hash);
  static CoreError missing_deps(std::vector<Hash> deps);
  static CoreError store(std::shared_ptr<const BoxedError> inner);
  static CoreError store(std::string text) { return store(make_boxed_error(std::move(text))); }
  // A storage layer's own error converts into Store, kept whole.
  CoreError(std::shared_ptr<const BoxedError> inner) : kind_(Kind::Store), inner_(std::move(inner)) {}

  Kind kind() const { return kind_; }
  // Payload of Invalid, Corrupt, Conflict and Signature.
  const std::string& text() const { return text_; }
  const char* what() const { return what_; }
  const Hash& hash() const { return hash_; }
  const std::vector<Hash>& deps() const { return deps_; }
  const std::shared_ptr<const BoxedError>& inner() const { return inner_; }

  // The text shown to people.
  std::string display() const;
  // Names the alternative and its fields.
  std::string debug() const;
  // Store: the inner error's own cause; none for every other alternative.
  std::shared_ptr<const BoxedError> cause() const;

  bool operator==(const CoreError& o) const;

 private:
  CoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  const char* what_ = "";
  Hash hash_{};
  std::vector<Hash> deps_;
  std::shared_ptr<const BoxedError> inner_;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace trov
