/*
 * Picks the TLS files to load and words the hints that tell an operator which setting or
 * permission to change. The hints depend on whether INSTALLER_SETTINGS names a settings file: if
 * so they point into that file, otherwise to command-line options and file modes.
 */
#include "installer/settings.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace installer {

namespace {

const char* settingsFile() {
    const char* file = std::getenv("INSTALLER_SETTINGS");
    // An empty variable counts as unset.
    return file && *file ? file : nullptr;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string userName() {
    // A user id may have no passwd entry, so the number stands in for the name.
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return "uid " + std::to_string(::geteuid());
}

std::string groupName() {
    if (const group* gr = ::getgrgid(::getegid())) return gr->gr_name;
    return std::to_string(::getegid());
}

}  // namespace

std::string SettingToChange(std::string_view option, std::string_view variable) {
    // With a settings file at /etc/x, variable PORT gives "PORT in /etc/x"; without one, option
    // port gives "-port".
    if (const char* file = settingsFile()) return std::string(variable) + " in " + file;
    return "-" + std::string(option);
}

TlsFiles FindTlsFiles(const std::string& cert, const std::string& key, const char* credentialsDir) {
    // Handed-over files are considered only when both paths are configured, so leftover
    // credentials cannot turn TLS on.
    if (credentialsDir && *credentialsDir && !cert.empty() && !key.empty()) {
        const std::string dir(credentialsDir);
        TlsFiles handed{dir + "/tls-cert", dir + "/tls-key", true};
        // Both or neither: a key of one pair with the certificate of another would not load.
        if (isFile(handed.cert) && isFile(handed.key)) return handed;
    }
    return {cert, key, false};
}

std::string UnreadableTlsFileHint(const std::string& path) {
    // Only a refused permission gets a hint; a missing file, for one, gives an empty string.
    if (::access(path.c_str(), R_OK) == 0 || errno != EACCES) return {};
    const std::string hint = "the user " + userName() + " cannot read " + path + ": ";
    if (const char* file = settingsFile()) {
        return hint + "run systemctl daemon-reload and restart the service, so that the " +
               "service manager reads the files " + file + " names as root and hands them over";
    }
    return hint + "let it read the file (chgrp " + groupName() + " " + path +
           " and chmod 0640) or let the service manager hand it over (LoadCredential=tls-cert:CERT "
           "and LoadCredential=tls-key:KEY)";
}

}  // namespace installer
