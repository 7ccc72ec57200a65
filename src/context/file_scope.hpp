#pragma once
// The run-time file scope: the folders and files that the user granted.
#include <mutex>
#include <string>
#include <vector>

class FileScope {
public:
    // True when the scope admits the absolute path as given.
    bool is_path_allowed(const std::string& path) const;
    void allow_folder(const std::string& path, bool recursive);
    void allow_file(const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_allowed;
};
