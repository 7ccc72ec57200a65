#pragma once
// The page's file-system commands, as the fs plugin runs them: each decodes
// its arguments (a ".." component is refused there), passes the two gates
// (the FileScope and the capability's "fs" scope) and then works on the
// resolved path only, opened beneath the grant it lies in with no link at any
// component, so the file that was checked is the file that is read.
//
// Argument shapes (what ui/src/shell/fs.js sends):
//   read_dir                   {path, options?: {baseDir?}}  -> [{name, isDirectory, isFile, isSymlink}] by name
//   read_text_file             {path, options?: {baseDir?}}  -> text (bad UTF-8 becomes U+FFFD)
//   read_file                  {path, options?: {baseDir?}}  -> bytes as base64 text
//   exists                     {path, options?: {baseDir?}}  -> boolean
//   mkdir                      {path, options?: {baseDir?, recursive?}} -> null
//   read_text_file_lines       {path, options?: {baseDir?}}  -> resource id
//   read_text_file_lines_next  {rid}                         -> next line, or null at the end
// baseDir names a directory variable in the page's spelling ("AppData",
// "AppLocalData", "AppConfig", "AppCache", "AppLog", "Home", "Temp", ...).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/capability.hpp"
#include "context/file_scope.hpp"
#include "util/result.hpp"

// A text or byte read beyond this is refused: the answer travels to the page
// in one message.
inline constexpr std::uint64_t MAX_PAGE_READ_BYTES = 256ull * 1024 * 1024;

struct FsCall {
    const FileScope& file_scope;
    PathScope capability_scope;
    DirectoryFolders folders;
};

// Open line readers of read_text_file_lines, by resource id.
class FsLineReaders {
public:
    std::uint64_t open(std::string text);
    // The next line, nothing at the end (the reader is then closed), or a
    // failure for an unknown id.
    Result<std::optional<std::string>> next(std::uint64_t id);

private:
    struct Reader {
        std::string text;
        std::size_t offset = 0;
    };
    std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Reader> m_readers;
};

bool is_fs_command(std::string_view command);
// Runs one command; answers compact JSON or the failure text.
Result<std::string> run_fs_command(std::string_view command, const nlohmann::json& args, const FsCall& call,
                                   FsLineReaders& readers);
