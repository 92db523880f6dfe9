#pragma once
// The outcome of an operation that can fail: its value, or a text that says what went wrong,
// written for the user and the log. Free of Qt so that the Whisper engine's model store can use
// it as well; Qt code names QString as the text type. A plain value: use it on any thread.
//
//   Result<QUrl, QString> parsed = read(body);
//   if (!parsed) return show(parsed.error());
//   use(parsed.value());
#include <string>
#include <utility>
#include <variant>

// A failure on its way into a Result of any value type: `return Failure{"no such file"};`.
template <class Text = std::string>
struct Failure {
  Text error;
};
template <class Text>
Failure(Text) -> Failure<Text>;
Failure(const char*) -> Failure<std::string>;

template <class T, class Text = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class From>
  Result(Failure<From> failure) : state_(std::in_place_index<1>, Text(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Only on failure.
  const Text& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Text> state_;
};

// An operation that yields nothing but may fail.
template <class Text>
class [[nodiscard]] Result<void, Text> {
 public:
  Result() = default;
  template <class From>
  Result(Failure<From> failure) : error_(Text(std::move(failure.error))), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Only on failure.
  const Text& error() const { return error_; }

 private:
  Text error_{};
  bool ok_ = true;
};
