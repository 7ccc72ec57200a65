#pragma once
// ".persisted-scope": the user's file-access grants, kept across restarts.
//
// The file holds the FileScope's allowed and forbidden pattern texts and its
// picked folders as JSON ({"version": 2, "allowed": [...], "forbidden":
// [...], "picked": [{"path": ..., "recursive": ...}]}); a file of version 1
// held the picked folders among the allowed patterns and is read that way. Every write goes to
// a temporary file beside it that is synced and renamed over it, by one
// writer at a time, so a crash mid-write leaves either the old grants or the new
// ones, never a truncated file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/file_scope.hpp"
#include "util/result.hpp"

inline constexpr const char* PERSISTED_SCOPE_FILE = ".persisted-scope";
inline constexpr int PERSISTED_SCOPE_VERSION = 2;

// Writes the scope's patterns to the file; one writer at a time.
class PersistedScopeWriter {
public:
    explicit PersistedScopeWriter(std::filesystem::path file) : m_file(std::move(file)) {}
    Status write(const FileScope& scope);
    const std::filesystem::path& file() const { return m_file; }

private:
    std::mutex m_mutex;
    bool m_writing = false;  // a thread is in the write loop
    bool m_dirty = false;    // the scope changed since the loop's last snapshot
    std::filesystem::path m_file;
};

// The grants the file holds; an unreadable or undecodable file is empty.
struct PersistedPatterns {
    std::vector<std::string> allowed;
    std::vector<std::string> forbidden;
    std::vector<FileScope::PickedFolder> picked;
};
PersistedPatterns read_persisted_scope(const std::filesystem::path& file);

// The start-up step, run before the window opens: forbids the file itself,
// grants again what it holds, writes it once with the resulting state, and
// from then on writes it after every grant and every revoked pick (a
// forbidden path writes nothing;
// a failed write is not reported, the grants hold for the running process).
// The writer lives as long as the scope's listener.
std::shared_ptr<PersistedScopeWriter> restore_persisted_scope(FileScope& scope, const std::filesystem::path& file);
