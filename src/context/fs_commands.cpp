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

using namespace command_args;

namespace {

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
Result<std::string> gated_path(std::string_view command, const nlohmann::json& args, const FsCall& call) {
    auto path = required_string(args, "path", command);
    if (!path) return path;
    if (auto traversal = refuse_parent_components(*path, "path", command); !traversal) return fail(traversal.error());
    std::string full = *path;
    const auto& options = member(args, "options");
    if (auto base = optional_string(options, "baseDir")) {
        auto known = std::find_if(BASE_DIRECTORIES.begin(), BASE_DIRECTORIES.end(),
                                  [&](const auto& entry) { return entry.first == *base; });
        if (known == BASE_DIRECTORIES.end()) return fail(invalid_args("options", command, "unknown base directory " + *base));
        auto folder = directory_variable_folder(known->second, call.folders);
        if (!folder) return fail("forbidden path: " + *path);
        if (full.empty() || full.front() != '/') full = (*folder / full).string();
    }
    return check_fs_path(call.file_scope, call.capability_scope, full);
}

std::string errno_text() { return std::strerror(errno); }

// Reads a regular file, never blocking on a FIFO or a device, capped.
Result<std::string> read_regular_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("failed to open file at path: " + path + " with error: " + errno_text());
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        std::string error = errno_text();
        ::close(fd);
        return fail("failed to open file at path: " + path + " with error: " + error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("failed to open file at path: " + path + " with error: not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_PAGE_READ_BYTES) {
        ::close(fd);
        return fail("failed to read file at path: " + path + " with error: file too large");
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    std::vector<char> buffer(1 << 16);
    while (data.size() <= MAX_PAGE_READ_BYTES) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string error = errno_text();
            ::close(fd);
            return fail("failed to read file at path: " + path + " with error: " + error);
        }
        if (n == 0) break;
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (data.size() > MAX_PAGE_READ_BYTES)
        return fail("failed to read file at path: " + path + " with error: file too large");
    return data;
}

Result<std::string> read_dir(const std::string& path) {
    struct Entry {
        std::string name;
        bool is_directory, is_file, is_symlink;
    };
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    while (!error && it != std::filesystem::directory_iterator()) {
        // Links are reported as links, never followed.
        auto status = it->symlink_status(error);
        if (error) break;
        entries.push_back({it->path().filename().string(), std::filesystem::is_directory(status),
                           std::filesystem::is_regular_file(status), std::filesystem::is_symlink(status)});
        it.increment(error);
    }
    if (error) return fail("failed to read directory at path: " + path + " with error: " + error.message());
    // The file system's own order varies; the page's results must not.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    auto list = nlohmann::ordered_json::array();
    for (const auto& entry : entries)
        list.push_back({{"name", entry.name},
                        {"isDirectory", entry.is_directory},
                        {"isFile", entry.is_file},
                        {"isSymlink", entry.is_symlink}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t FsLineReaders::open(std::string text) {
    std::lock_guard lock(m_mutex);
    std::uint64_t id = m_next_id++;
    m_readers.emplace(id, Reader{std::move(text), 0});
    return id;
}

Result<std::optional<std::string>> FsLineReaders::next(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto found = m_readers.find(id);
    if (found == m_readers.end()) return fail("invalid resource id");
    Reader& reader = found->second;
    if (reader.offset >= reader.text.size()) {
        m_readers.erase(found);
        return std::optional<std::string>();
    }
    std::size_t end = reader.text.find('\n', reader.offset);
    if (end == std::string::npos) end = reader.text.size();
    std::string line = reader.text.substr(reader.offset, end - reader.offset);
    if (line.ends_with('\r')) line.pop_back();
    reader.offset = end + 1;
    return std::optional<std::string>(std::move(line));
}

bool is_fs_command(std::string_view command) {
    for (const char* known : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                              "read_text_file_lines_next"})
        if (command == known) return true;
    return false;
}

Result<std::string> run_fs_command(std::string_view command, const nlohmann::json& args, const FsCall& call,
                                   FsLineReaders& readers) {
    if (command == "read_text_file_lines_next") {
        auto id = required_id(args, "rid", command);
        if (!id) return fail(id.error());
        auto line = readers.next(*id);
        if (!line) return fail(line.error());
        return *line ? compact(**line) : std::string("null");
    }
    auto path = gated_path(command, args, call);
    if (!path) return path;
    if (command == "read_dir") return read_dir(*path);
    if (command == "read_text_file") {
        auto data = read_regular_file(*path);
        if (!data) return data;
        return compact(*data);
    }
    if (command == "read_file") {
        auto data = read_regular_file(*path);
        if (!data) return data;
        return compact(base64_encode(*data));
    }
    if (command == "read_text_file_lines") {
        auto data = read_regular_file(*path);
        if (!data) return data;
        return std::to_string(readers.open(std::move(*data)));
    }
    if (command == "exists") {
        struct stat info{};
        return std::string(::lstat(path->c_str(), &info) == 0 ? "true" : "false");
    }
    if (command == "mkdir") {
        std::error_code error;
        bool recursive = optional_bool(member(args, "options"), "recursive");
        if (recursive) std::filesystem::create_directories(*path, error);
        else std::filesystem::create_directory(*path, error);
        if (error) return fail("failed to create directory at path: " + *path + " with error: " + error.message());
        return std::string("null");
    }
    return fail("Command " + std::string(command) + " not found");
}
