#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/sys/sys_error.hpp"

namespace platform {

// Why a call failed: in words for the log or an operator, and the system's error where one was
// the cause, for callers that decide by it.
struct Failure {
    std::string text;
    std::error_code code;
};

// The failure of a call that returns a Result: `return Fail("why")`.
inline Failure Fail(std::string text, std::error_code code = {}) {
    return Failure{std::move(text), code};
}
// A failure the system reported as errno err: "what: no such file or directory", or the errno's
// words alone when what is empty.
inline Failure SystemFail(int err, std::string_view what = {}) {
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += ErrnoText(err);
    return Failure{std::move(text), std::error_code(err, std::generic_category())};
}

// What a call that can fail gives back: its value, or the Failure that kept it from one. The one
// way the daemon's own calls say that they failed and why. (A script that fails is no error of
// the call that ran it: its exit code and lines are the value.)
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT: implicit
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT: implicit

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }

    const Failure& error() const& { return std::get<1>(v_); }
    // The failure's words; empty for a value.
    std::string_view why() const noexcept {
        return ok() ? std::string_view() : std::string_view(std::get<1>(v_).text);
    }

  private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure)) {}  // NOLINT: implicit

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    // Asked of a value, it throws, as Result<T>'s does.
    const Failure& error() const& { return error_.value(); }
    std::string_view why() const noexcept {
        return error_ ? std::string_view(error_->text) : std::string_view();
    }

  private:
    std::optional<Failure> error_;
};

}  // namespace platform
