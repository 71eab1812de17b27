#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

// A small tree for the file server to serve, made once per process in a temporary folder and
// removed at exit: base/tree is served, and base/secret.txt lies beside it, outside the tree.
// Every entry has the same known modification time.
struct FixtureTree {
    static constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

    std::string base;
    std::string root;

    static const FixtureTree& Get() {
        static const FixtureTree tree;
        return tree;
    }

  private:
    FixtureTree() {
        char pattern[] = "/tmp/installer-fuzz-tree.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        base = pattern;
        root = base + "/tree";
        const std::string big(3000, 'x');
        write("secret.txt", "outside the tree\n");
        write("tree/index.html", "<!doctype html><title>root</title>\n");
        write("tree/a.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
        write("tree/big.bin", big);
        write("tree/sub/index.html", "<p>sub</p>\n");
        write("tree/sub/style.css", "p { color: red }\n");
        write("tree/list/one.js", "let x = 1;\n");
        write("tree/list/two words.txt", "two\n");
        for (const auto& e : std::filesystem::recursive_directory_iterator(base)) touch(e.path());
        touch(root);
        touch(base);
        static std::string remove_at_exit;
        remove_at_exit = base;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
    }

    void write(const std::string& rel, const std::string& content) const {
        const std::filesystem::path p = base + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    static void touch(const std::filesystem::path& p) {
        const timespec times[2] = {{kModified, 0}, {kModified, 0}};
        if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) std::abort();
    }
};
