#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace installer {

// The request header that carries the setup code: never a URL, where it would land in logs and
// histories.
inline constexpr std::string_view kSetupCodeHeader = "X-Setup-Code";

// A new code from the secure source: four groups of five letters and digits that cannot be
// mistaken for one another (no 0/o, 1/l/i), joined by dashes; about 99 bits.
std::string MakeSetupCode();

// Whether given is code as a person may type it: case, spaces and dashes do not count. The
// comparison takes the same time wherever the two differ.
bool SetupCodeMatches(std::string_view given, std::string_view code);

// Under -first-install-code: unless the first installation is complete, loads the code kept in
// path or makes a new file there (0600, created exclusively, never through a link), and logs
// its path, never the code; once it is complete, removes a file left behind. Throws FileError
// when path cannot be used.
void InitSetupCode(const std::string& path);

// True when r may use /firstinstaller: no code is asked for, r comes from loopback, or it
// carries the code.
bool SetupCodeAccepted(const platform::Request& r);
// SetupCodeAccepted, and otherwise the 403 refusal, naming the file, written to w.
bool CheckSetupCode(platform::ResponseWriter& w, const platform::Request& r);

// The first installation is complete: the code opens nothing any more, and its file goes.
void ForgetSetupCode();

}  // namespace installer
