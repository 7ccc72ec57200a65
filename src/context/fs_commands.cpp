/*
 * Runs the page's file-system commands and answers each with JSON text or a failure. A command
 * that names a path has it decoded, joined to its base directory and gated before any work starts;
 * the reads then open the file beneath the root that the gate found. Reading by lines takes two
 * commands: the first loads the whole text into the shared line readers and answers an id, the
 * second takes that id and advances the reader by one line.
 */
#include "context/fs_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "context/command_args.hpp"
#include "platform/file_ops.hpp"

using namespace command_args;

namespace {

// Names are compared exactly, case included. The count must follow the entries: one set too high
// leaves pairs of empty strings, which an empty baseDir would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> BASE_DIRECTORIES = {{
    {"AppConfig", "$APPCONFIG"},
    {"AppData", "$APPDATA"},
    {"AppLocalData", "$APPLOCALDATA"},
    {"AppCache", "$APPCACHE"},
    {"AppLog", "$APPLOG"},
    {"Cache", "$CACHE"},
    {"Config", "$CONFIG"},
    {"Data", "$DATA"},
    {"LocalData", "$LOCALDATA"},
    {"Home", "$HOME"},
    {"Resource", "$RESOURCE"},
    {"Runtime", "$RUNTIME"},
    {"Temp", "$TEMP"},
}};

// Decodes the path argument and puts it through both gates.
Result<GatedPath> gated_path(std::string_view command, const nlohmann::json& args, const FsCall& call) {
    auto path = required_string(args, "path", command);
    if (!path) return fail(path.error());
    // Tested on the text as the page sent it, because the resolved form no longer shows any ".."
    // component.
    if (auto traversal = refuse_parent_components(*path, "path", command); !traversal) return fail(traversal.error());
    std::string full = *path;
    const auto& options = member(args, "options");
    if (auto base = optional_string(options, "baseDir")) {
        auto known = std::find_if(BASE_DIRECTORIES.begin(), BASE_DIRECTORIES.end(),
                                  [&](const auto& entry) { return entry.first == *base; });
        if (known == BASE_DIRECTORIES.end()) return fail(invalid_args("options", command, "unknown base directory " + *base));
        auto folder = directory_variable_folder(known->second, call.folders);
        // The failure names the page's own path, not the base directory that has no folder.
        if (!folder) return fail("forbidden path: " + *path);
        // An absolute path ignores the base, though the base must still be a known one. With
        // "Home" at "/home/u", "notes.txt" becomes "/home/u/notes.txt".
        if (full.empty() || full.front() != '/') full = (*folder / full).string();
    }
    return gate_fs_path(call.file_scope, call.capability_scope, full);
}

// Opens the admitted path beneath its grant: the check above named the
// file, and only the file that lies at that name with no link on the way
// (now, at the open) is opened. A folder of the grant exchanged for a link
// between the check and this open fails with ELOOP instead of leading
// outside.
platform::IoResult<platform::File> open_gated(const GatedPath& gated, int flags) {
    // When the path is its own root nothing is left to open beneath it, so it is opened directly.
    if (gated.root == gated.resolved) return platform::open_no_links(gated.resolved, flags);
    // O_PATH gives a handle that serves only as the starting point and needs no read permission on
    // the folder.
    auto root = platform::open_no_links(gated.root, O_PATH | O_DIRECTORY);
    if (!root) return root;
    std::string_view relative = gated.resolved;
    // The root is a leading part of the path, so cutting its length is in range. "/a/b/c" under
    // "/a/b" leaves "/c" with its separator, while under "/" it leaves "a/b/c" without one.
    relative.remove_prefix(gated.root.size());
    return platform::open_beneath(*root, relative, flags);
}

// Reads a regular file, never blocking on a FIFO or a device, capped.
Result<std::string> read_regular_file(const GatedPath& gated) {
    const std::string& path = gated.resolved;
    auto file = open_gated(gated, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return fail("failed to open file at path: " + path + " with error: " + file.error().text);
    // Kind and size come from the open file, not from its name, so they describe the very file
    // that is read below.
    auto info = file->info();
    if (!info) return fail("failed to open file at path: " + path + " with error: " + info.error().text);
    if (info->kind != platform::FileKind::Regular)
        return fail("failed to open file at path: " + path + " with error: not a regular file");
    if (info->size > MAX_PAGE_READ_BYTES)
        return fail("failed to read file at path: " + path + " with error: file too large");
    // One byte more than the limit is requested, so a file that grew after the size test shows up
    // as too large instead of being cut silently at the limit.
    auto data = file->read_capped(MAX_PAGE_READ_BYTES + 1, info->size);
    if (!data) return fail("failed to read file at path: " + path + " with error: " + data.error().text);
    if (data->size() > MAX_PAGE_READ_BYTES)
        return fail("failed to read file at path: " + path + " with error: file too large");
    return std::move(*data);
}

Result<std::string> read_dir(const GatedPath& gated) {
    const std::string& path = gated.resolved;
    auto folder = open_gated(gated, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!folder) return fail("failed to read directory at path: " + path + " with error: " + folder.error().text);
    auto entries = platform::list_dir(*folder);
    if (!entries) return fail("failed to read directory at path: " + path + " with error: " + entries.error().text);
    // The file system's own order varies; the page's results must not.
    std::sort(entries->begin(), entries->end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    // Links are reported as links, never followed.
    auto list = nlohmann::ordered_json::array();
    // A link to a folder has only isSymlink set. An entry of none of the three kinds has all flags
    // false.
    for (const auto& entry : *entries)
        list.push_back({{"name", entry.name},
                        {"isDirectory", entry.kind == platform::FileKind::Directory},
                        {"isFile", entry.kind == platform::FileKind::Regular},
                        {"isSymlink", entry.kind == platform::FileKind::Symlink}});
    // File names are arbitrary bytes, and dump would throw on invalid UTF-8 by default; with
    // replace, the bad bytes become U+FFFD.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Ids start at 1 and are not reused, so a finished reader's id cannot reach a later one. The
// reader keeps its text until next() answers the end.
std::uint64_t FsLineReaders::open(std::string text) {
    std::lock_guard lock(m_mutex);
    std::uint64_t id = m_next_id++;
    m_readers.emplace(id, Reader{std::move(text), 0});
    return id;
}

// For "a\r\nb" the first call answers "a" and moves the offset to 3, the second answers "b" and
// moves it to 5, and the third finds 5 past the size of 4 and closes the reader. A further call
// fails as an unknown id. A final newline adds no empty line: "a\n" gives "a", then the end.
Result<std::optional<std::string>> FsLineReaders::next(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto found = m_readers.find(id);
    if (found == m_readers.end()) return fail("invalid resource id");
    Reader& reader = found->second;
    if (reader.offset >= reader.text.size()) {
        m_readers.erase(found);
        // An empty optional is a success that means the end; a failure is kept for bad ids.
        return std::optional<std::string>();
    }
    std::size_t end = reader.text.find('\n', reader.offset);
    if (end == std::string::npos) end = reader.text.size();
    std::string line = reader.text.substr(reader.offset, end - reader.offset);
    if (line.ends_with('\r')) line.pop_back();
    reader.offset = end + 1;
    return std::optional<std::string>(std::move(line));
}

// Keep this list in step with the branches of run_fs_command: a name listed here without a branch
// there ends in "not found".
bool is_fs_command(std::string_view command) {
    for (const char* known : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                              "read_text_file_lines_next"})
        if (command == known) return true;
    return false;
}

Result<std::string> run_fs_command(std::string_view command, const nlohmann::json& args, const FsCall& call,
                                   FsLineReaders& readers) {
    // Handled before the gate because it carries an id and no path; access was decided when the
    // reader was opened.
    if (command == "read_text_file_lines_next") {
        auto id = required_id(args, "rid", command);
        if (!id) return fail(id.error());
        auto line = readers.next(*id);
        if (!line) return fail(line.error());
        // An empty line is still answered as a string, so the page can tell it from the null that
        // marks the end.
        return *line ? compact(**line) : std::string("null");
    }
    auto gated = gated_path(command, args, call);
    if (!gated) return fail(gated.error());
    const std::string* path = &gated->resolved;
    if (command == "read_dir") return read_dir(*gated);
    if (command == "read_text_file") {
        auto data = read_regular_file(*gated);
        if (!data) return data;
        return compact(*data);
    }
    if (command == "read_file") {
        auto data = read_regular_file(*gated);
        if (!data) return data;
        // JSON strings hold text, not arbitrary bytes, hence base64.
        return compact(base64_encode(*data));
    }
    if (command == "read_text_file_lines") {
        auto data = read_regular_file(*gated);
        if (!data) return data;
        return std::to_string(readers.open(std::move(*data)));
    }
    // A forbidden path has already failed above, so it is an error and not "false". Any failure to
    // open, a missing permission included, counts as "false".
    if (command == "exists") {
        // O_PATH | O_NOFOLLOW also opens a link at the last component, which
        // exists as much as the file lstat would have found.
        return std::string(open_gated(*gated, O_PATH | O_NOFOLLOW) ? "true" : "false");
    }
    if (command == "mkdir") {
        std::error_code error;
        bool recursive = optional_bool(member(args, "options"), "recursive");
        // The error_code overloads report failure without throwing. A directory that already
        // exists is no error, and without recursive a missing parent is one.
        if (recursive) std::filesystem::create_directories(*path, error);
        else std::filesystem::create_directory(*path, error);
        if (error) return fail("failed to create directory at path: " + *path + " with error: " + error.message());
        return std::string("null");
    }
    return fail("Command " + std::string(command) + " not found");
}
