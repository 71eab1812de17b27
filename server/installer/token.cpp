#include "installer/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "installer/log.hpp"
#include "installer/resp.hpp"
#include "installer/state_files.hpp"
#include "platform/http/header_value.hpp"
#include "platform/sys/random.hpp"
#include "platform/sys/sys_error.hpp"
#include "platform/text/utf8.hpp"

namespace installer {

std::string tokenPath;
std::string Token;
std::string readonlyTokenPath;
std::string ReadonlyToken;

namespace {

constexpr std::size_t kTokenLength = 64;

// Uniform in [0, bound) from the secure source, rejecting the biased top of the range.
std::uint32_t randomBelow(std::uint32_t bound) {
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    while (true) {
        std::uint32_t x = 0;
        if (const auto filled = platform::FillRandom(&x, sizeof x); !filled) {
            throw std::runtime_error("getrandom: " + filled.error().text);
        }
        if (x < limit) return x % bound;
    }
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string RandomString(std::size_t n, std::initializer_list<std::string_view> allowedChars) {
    const std::string_view alphabet =
        allowedChars.size() > 0 ? *allowedChars.begin() : defaultLetters;
    // Characters, not bytes, so that an alphabet with multi-byte characters stays uniform.
    std::vector<std::string_view> chars;
    for (std::string_view rest = alphabet; !rest.empty();) {
        const std::size_t size = std::max<std::size_t>(platform::DecodeRune(rest).size, 1);
        chars.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    }
    if (chars.empty()) throw std::invalid_argument("RandomString: empty alphabet");
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out += chars[randomBelow(static_cast<std::uint32_t>(chars.size()))];
    }
    return out;
}

namespace {

// The token kept in path, or a new one written there when the file is missing or empty.
std::string loadOrMakeToken(const std::string& path) {
    const platform::UniqueFd fd = OrFailFile(OpenRegular(path, O_RDWR | O_CREAT, 0600));
    std::string token = OrFailFile(ReadFileText(fd.get(), path));
    std::erase(token, '\n');
    if (token.empty()) {
        token = RandomString(kTokenLength);
        if (::ftruncate(fd.get(), 0) != 0) FailFile("truncate", path, errno);
        if (::lseek(fd.get(), 0, SEEK_SET) < 0) FailFile("seek", path, errno);
        OrFailFile(WriteFileText(fd.get(), token + "\n", path));
    }
    return token;
}

}  // namespace

void GenToken() {
    Token = loadOrMakeToken(tokenPath);
    PrintLog({.ServiceName = "GenToken",
              .Message = "The authentication token is ready, it is kept in the file " + tokenPath,
              .Level = LevelText(Level::Info)});
}

void GenReadonlyToken() {
    std::string token = loadOrMakeToken(readonlyTokenPath);
    if (ConstantTimeEquals(token, Token)) {
        throw std::runtime_error(readonlyTokenPath +
                                 ": holds the operator's token; the read-only token must differ");
    }
    ReadonlyToken = std::move(token);
    PrintLog(
        {.ServiceName = "GenToken",
         .Message = "The read-only token is ready, it is kept in the file " + readonlyTokenPath,
         .Level = LevelText(Level::Info)});
}

bool TokenMatches(std::string_view text) {
    return RoleOfToken(text) == TokenRole::kOperator;
}

TokenRole RoleOfToken(std::string_view text) {
    // Both compared every time, so that the time taken does not tell which one was near.
    // Without a loaded token nothing is let through by an empty match.
    const bool isOperator = ConstantTimeEquals(text, Token) && !Token.empty();
    const bool isReadonly = ConstantTimeEquals(text, ReadonlyToken) && !ReadonlyToken.empty();
    if (isOperator) return TokenRole::kOperator;
    return isReadonly ? TokenRole::kReadOnly : TokenRole::kNone;
}

void LogTokenRefused(const std::string& remoteAddr, const std::string& forwardedFor) {
    // The address without its port: one client, many connections.
    std::string host = remoteAddr.substr(0, remoteAddr.rfind(':'));
    if (!forwardedFor.empty()) host += " (for " + forwardedFor + ")";
    static std::mutex mu;
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        // A flood from many addresses must not grow the table without bound either.
        if (last.size() > 4096) last.clear();
        auto [it, fresh] = last.try_emplace(host, now);
        if (!fresh) {
            if (now - it->second < std::chrono::seconds(1)) return;
            it->second = now;
        }
    }
    PrintLog({.ServiceName = "TokenRefused",
              .Message = "Wrong or missing token from " + host,
              .Level = LevelText(Level::Error)});
}

bool CheckToken(platform::ResponseWriter& w, const platform::Request& r,
                const platform::Values& values) {
    const std::string_view bearer =
        platform::BearerToken(r.msg[platform::http::field::authorization]);
    const std::string form = platform::FormValue(values, "token");
    // Two different tokens in one request say nothing about which one is meant: refused, even
    // when one of them is right.
    const bool conflict = !bearer.empty() && !form.empty() && !ConstantTimeEquals(bearer, form);
    if (!conflict && TokenMatches(bearer.empty() ? std::string_view(form) : bearer)) return true;
    Resp{w,
         CodeTokenFailed,
         {"Token verification failed, you can obtain it through the file installer.token in the "
          "same directory as the installation manager"}}
        .returnResp(403);
    return false;
}

}  // namespace installer
