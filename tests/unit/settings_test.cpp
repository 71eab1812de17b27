#include "installer/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace installer {
namespace {

namespace fs = std::filesystem;

// The hint as a user without any right to the file sees it: root, which reads everything, runs
// it as nobody in a child; another user gets a file of mode 0.
std::string hintAsAnotherUser(const std::string& path, const char* settings) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (settings)
            ::setenv("INSTALLER_SETTINGS", settings, 1);
        else
            ::unsetenv("INSTALLER_SETTINGS");
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        const std::string hint = UnreadableTlsFileHint(path);
        if (::write(out[1], hint.data(), hint.size()) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(Settings, UnreadableKeyNamesTheFileTheUserAndTheFix) {
    const fs::path dir =
        fs::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
    const std::string key = (dir / "server.key").string();
    std::ofstream(key) << "key";
    ASSERT_EQ(::chmod(key.c_str(), 0), 0);

    const std::string byHand = hintAsAnotherUser(key, nullptr);
    EXPECT_NE(byHand.find(" cannot read " + key + ": let it read the file (chgrp "),
              std::string::npos)
        << byHand;
    EXPECT_NE(byHand.find("LoadCredential=tls-key:KEY"), std::string::npos) << byHand;
    const std::string packaged = hintAsAnotherUser(key, "/etc/default/x");
    EXPECT_NE(packaged.find("systemctl daemon-reload and restart the service"), std::string::npos)
        << packaged;
    EXPECT_NE(packaged.find("/etc/default/x names"), std::string::npos) << packaged;
    // What can be read, or is not there at all, has no such fix: the cause is the file.
    EXPECT_EQ(hintAsAnotherUser((dir / "none.key").string(), nullptr), "");
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_EQ(hintAsAnotherUser(key, nullptr), "");
    fs::remove_all(dir);
}

TEST(Settings, SettingToChangeIsTheVariableUnderTheUnitsElseTheOption) {
    ::unsetenv("INSTALLER_SETTINGS");
    EXPECT_EQ(SettingToChange("product-dir", "INSTALLER_PRODUCT_DIR"), "-product-dir");
    ::setenv("INSTALLER_SETTINGS", "/etc/default/x", 1);
    EXPECT_EQ(SettingToChange("product-dir", "INSTALLER_PRODUCT_DIR"),
              "INSTALLER_PRODUCT_DIR in /etc/default/x");
    ::unsetenv("INSTALLER_SETTINGS");
}

}  // namespace
}  // namespace installer
