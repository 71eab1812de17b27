#include "common/auth.hpp"

namespace common {

std::string tokenPath;
std::string stagePath;
std::string Token;

void InitPaths(const std::string& dir) {
    tokenPath = dir + "/installer.token";
    stagePath = dir + "/installer.stage";
}
void GenToken() {}
std::string RandomString(std::size_t, std::initializer_list<std::string_view>) { return {}; }
bool CheckToken(platform::ResponseWriter&, platform::Request&) { return false; }
std::string InitStage(std::optional<std::string_view>) { return std::string(StageNoInit); }

}  // namespace common
