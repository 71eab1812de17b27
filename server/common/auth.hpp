#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/form.hpp"
#include "platform/http/handler.hpp"

namespace common {

// A file of the daemon's own that cannot be used. what() names the path for the log; Cause()
// says why in general words, for a client.
class FileError : public std::runtime_error {
  public:
    FileError(const std::string& what, std::string cause)
        : std::runtime_error(what), cause_(std::move(cause)) {}
    const std::string& Cause() const { return cause_; }

  private:
    std::string cause_;
};

// Fixed during initialisation; read-only afterwards.
extern std::string tokenPath;
extern std::string stagePath;
extern std::string Token;

inline constexpr std::string_view defaultLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fixes tokenPath and stagePath below dir.
void InitPaths(const std::string& dir);

// Loads the token from tokenPath or makes and stores a new one; throws std::runtime_error
// naming the path and the cause when the file cannot be used.
void GenToken();

// n characters drawn uniformly from the first alphabet given, or defaultLetters.
std::string RandomString(std::size_t n, std::initializer_list<std::string_view> allowedChars = {});

// True when the request's form values carry the token; otherwise the 403 refusal has been
// written. Takes the parsed form so that a handler parses it once.
bool CheckToken(platform::ResponseWriter& w, const platform::Values& values);

// Whether text is the token, compared in constant time; never true while no token is loaded.
bool TokenMatches(std::string_view text);

// Logs a refused token at level ERROR with the client's address, and the one a trusted proxy
// forwarded for (ForwardedFor) when there is one, at most once a second per address, so that a
// flood of wrong guesses cannot fill the disk.
void LogTokenRefused(const std::string& remoteAddr, const std::string& forwardedFor);

inline constexpr std::string_view StageNoInit = "StageNoInit";
inline constexpr std::string_view StageInstall = "StageInstall";
inline constexpr std::string_view StageStart = "StageStart";

// Sets the stage to the word given, or reads it; throws FileError when the stage file cannot be
// used.
std::string InitStage(std::optional<std::string_view> stage = std::nullopt);

// Whether /firstinstaller serves at this stage (an unknown word closes it as well).
bool FirstInstallOpen(std::string_view stage);

// Whether /firstinstaller would serve a request now: the stage read as InitStage reads it, but
// without a log line, for callers that ask often; false when the stage file cannot be used.
bool FirstInstallOpenNow();

// Throws FileError when the stage file exists (through any links) but could not be read or set:
// start-up checks it as it checks the token, rather than fail every first-installation request.
void CheckStage();

}  // namespace common
