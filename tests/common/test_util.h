/*
 * Gives tests a throwaway folder and small file and date helpers. A TempDir owns the folder it
 * makes: file names are joined to its path, write creates missing parent folders first, and
 * destruction removes the whole tree.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testutil {

// A fresh folder under the system temp folder, removed when the object goes.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
        // mkdtemp replaces the X characters inside templ, so it needs a mutable string. On failure
        // path_ stays empty, which tells the destructor to remove nothing.
        char* made = ::mkdtemp(templ.data());
        path_ = made != nullptr ? std::string(made) : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p;
    }

private:
    std::string path_;
};

// The weekday `step` days (+1 or -1) away from a YYYYMMDD day, skipping Saturdays and Sundays.
inline std::string adjacentWeekday(const std::string& day, int step) {
    std::tm tm{};
    tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(day.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(day.substr(6, 2));
    // Noon keeps a one-hour clock change from moving the date.
    tm.tm_hour = 12;
    do {
        tm.tm_mday += step;
        // mktime normalises day overflow and sets tm_wday, which the loop tests: Friday 20260109
        // with step 1 passes the 10th and 11th and gives 20260112.
        std::mktime(&tm);
    } while (tm.tm_wday == 0 || tm.tm_wday == 6);
    char out[9];
    std::strftime(out, sizeof(out), "%Y%m%d", &tm);
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testutil
