#include "context/persisted_scope.hpp"

#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

// Grants never come near this size; a larger file is not ours to decode.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;


// A pattern is written as a JSON string; one that is not UTF-8 (a file name
// may be any bytes) as {"hex": "..."} so that its bytes survive unchanged.
nlohmann::ordered_json encode_patterns(const std::vector<std::string>& patterns) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto list = nlohmann::ordered_json::array();
    for (const auto& pattern : patterns) {
        if (is_valid_utf8(pattern)) {
            list.push_back(pattern);
            continue;
        }
        std::string hex;
        for (unsigned char byte : pattern) {
            hex.push_back(HEX[byte >> 4]);
            hex.push_back(HEX[byte & 0xF]);
        }
        list.push_back({{"hex", hex}});
    }
    return list;
}

std::optional<std::string> decode_hex(const std::string& hex) {
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

std::vector<std::string> decode_patterns(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        } else if (item.is_object() && item.contains("hex") && item["hex"].is_string()) {
            if (auto bytes = decode_hex(item["hex"].get<std::string>())) out.push_back(*bytes);
        }
    }
    return out;
}

// Grants a saved pattern again, the way it was first granted.
void regrant(FileScope& scope, const std::string& pattern, bool forbidden) {
    auto apply = [&](const std::string& path, int kind) {
        // kind: 0 file, 1 folder with its children, 2 folder with everything below
        if (forbidden) {
            if (kind == 0) scope.forbid_file(path);
            else scope.forbid_folder(path, kind == 2);
        } else {
            if (kind == 0) scope.allow_file(path);
            else scope.allow_folder(path, kind == 2);
        }
    };
    if (pattern.ends_with("/**")) return apply(glob_unescape(pattern.substr(0, pattern.size() - 3)), 2);
    if (pattern.ends_with("/*")) return apply(glob_unescape(pattern.substr(0, pattern.size() - 2)), 1);
    apply(glob_unescape(pattern), 0);
}

}  // namespace

Status PersistedScopeWriter::write(const FileScope& scope) {
    // One writer at a time. A grant that arrives while another thread writes
    // only marks the state dirty; that writer then takes a fresh snapshot and
    // writes again, so the last write always holds the newest state and no
    // lock is held while the scope is read or the file written.
    {
        std::lock_guard lock(m_mutex);
        m_dirty = true;
        if (m_writing) return {};
        m_writing = true;
    }
    Status status;
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_dirty) {
                m_writing = false;
                return status;
            }
            m_dirty = false;
        }
        nlohmann::ordered_json document;
        document["version"] = 1;
        document["allowed"] = encode_patterns(scope.allowed_patterns());
        document["forbidden"] = encode_patterns(scope.forbidden_patterns());
        status = platform::write_file_atomically(m_file, document.dump(2) + "\n");
    }
}

PersistedPatterns read_persisted_scope(const std::filesystem::path& file) {
    PersistedPatterns patterns;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return patterns;
    struct stat info{};
    std::string data;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= MAX_FILE_BYTES) {
        char buffer[65536];
        while (data.size() <= MAX_FILE_BYTES) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (data.size() > MAX_FILE_BYTES) return patterns;
    auto document = nlohmann::json::parse(data, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return patterns;
    if (document.contains("allowed")) patterns.allowed = decode_patterns(document["allowed"]);
    if (document.contains("forbidden")) patterns.forbidden = decode_patterns(document["forbidden"]);
    return patterns;
}

std::shared_ptr<PersistedScopeWriter> restore_persisted_scope(FileScope& scope, const std::filesystem::path& file) {
    // The file itself stays out of the page's reach, whatever folder is granted.
    scope.forbid_file(file.string());
    PersistedPatterns saved = read_persisted_scope(file);
    for (const auto& pattern : saved.allowed) regrant(scope, pattern, false);
    for (const auto& pattern : saved.forbidden) regrant(scope, pattern, true);
    auto writer = std::make_shared<PersistedScopeWriter>(file);
    (void)writer->write(scope);
    FileScope* scope_ptr = &scope;
    scope.add_listener([writer, scope_ptr](FileScope::Change change, const std::string&) {
        if (change != FileScope::Change::PathAllowed) return;
        (void)writer->write(*scope_ptr);
    });
    return writer;
}
