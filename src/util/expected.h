#pragma once
// A value or the error that stopped it: how fallible operations report
// ordinary failures (bad input, refused connections) without exceptions.

#include <string>
#include <utility>
#include <variant>

namespace brivvo {

// An error is its message; a layer that adds context puts its prefix in front
// ("connect: " + cause), so the text always ends with the original cause.
struct Error {
  std::string message;

  Error wrap(std::string_view prefix) const& { return Error{std::string(prefix) + message}; }
  Error wrap(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
  }
  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace brivvo
