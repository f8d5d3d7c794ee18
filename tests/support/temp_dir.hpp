// A folder of its own under /tmp for one test; the files in it and the
// folder go when it does.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace morvu::test {

class TempDir {
public:
    explicit TempDir(const std::string &prefix = "morvu_test")
    {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        path = mkdtemp(&tmpl[0]) ? tmpl : "";
    }
    ~TempDir()
    {
        for (const std::string &f : files())
            unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Names of the files in the folder (not the dot entries).
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }

    std::string path;
};

}  // namespace morvu::test
