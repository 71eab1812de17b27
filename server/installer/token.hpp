#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/http/form.hpp"
#include "platform/http/handler.hpp"

namespace installer {

// Fixed during initialisation; read-only afterwards.
extern std::string tokenPath;
extern std::string Token;
// The read-only token: it reads run records, outputs and metrics, and never starts or changes
// anything.
extern std::string readonlyTokenPath;
extern std::string ReadonlyToken;

// What a request's token lets it do.
enum class TokenRole {
    kNone,      // no token, or a wrong one
    kReadOnly,  // read records, outputs and metrics
    kOperator,  // everything
};

inline constexpr std::string_view defaultLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Loads the token from tokenPath or makes and stores a new one; throws std::runtime_error
// naming the path and the cause when the file cannot be used.
void GenToken();
// Loads or makes the read-only token in readonlyTokenPath, as GenToken does; call it after
// GenToken. Throws std::runtime_error when the file holds the operator's token, since a
// read-only token must never open what the operator's does.
void GenReadonlyToken();

// n characters drawn uniformly from the first alphabet given, or defaultLetters.
std::string RandomString(std::size_t n, std::initializer_list<std::string_view> allowedChars = {});

// True when the request carries the token, as "Authorization: Bearer" or as the "token" form
// value (both, if given, must be the same); otherwise the 403 refusal has been written. Takes the
// parsed form so that a handler parses it once.
bool CheckToken(platform::ResponseWriter& w, const platform::Request& r,
                const platform::Values& values);

// Compares without an early exit, so the time taken tells nothing of where a guess went wrong;
// only the lengths may differ in time.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Whether text is the token, compared in constant time; never true while no token is loaded.
bool TokenMatches(std::string_view text);

// The role of a token, compared in constant time with both; kNone for a token not loaded.
TokenRole RoleOfToken(std::string_view text);

// Logs a refused token at level ERROR with the client's address, and the one a trusted proxy
// forwarded for (ForwardedFor) when there is one, at most once a second per address, so that a
// flood of wrong guesses cannot fill the disk.
void LogTokenRefused(const std::string& remoteAddr, const std::string& forwardedFor);

}  // namespace installer
