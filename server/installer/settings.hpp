#pragma once

#include <string>
#include <string_view>

namespace installer {

// What an operator changes to mend a setting, for the one line that says why the process cannot
// go on: under the package's units, which name their settings file in INSTALLER_SETTINGS, the
// variable in that file ("INSTALLER_PRODUCT_DIR in /etc/default/installer-server"); started by
// hand, the option ("-product-dir").
std::string SettingToChange(std::string_view option, std::string_view variable);

// The certificate and key the daemon reads: the service manager's copies where it handed both
// over (credentials tls-cert and tls-key in credentialsDir, read by the manager as root, so that
// a key may be root's alone), otherwise the files the options name.
struct TlsFiles {
    std::string cert;
    std::string key;
    bool handedOver = false;
};
TlsFiles FindTlsFiles(const std::string& cert, const std::string& key, const char* credentialsDir);

// The fix for a certificate or key this process was refused: the file, the user it runs as and
// what to change; empty when path can be read (the failure is then the file's content).
std::string UnreadableTlsFileHint(const std::string& path);

}  // namespace installer
