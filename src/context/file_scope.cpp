#include "context/file_scope.hpp"

bool FileScope::is_path_allowed(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    for (const auto& allowed : m_allowed)
        if (path == allowed || (path.starts_with(allowed) && path[allowed.size()] == '/')) return true;
    return false;
}

void FileScope::allow_folder(const std::string& path, bool) {
    std::lock_guard lock(m_mutex);
    m_allowed.push_back(path);
}

void FileScope::allow_file(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_allowed.push_back(path);
}
