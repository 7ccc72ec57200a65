#include "context/persisted_scope.hpp"

#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

// Grants never come near this size; a larger file is not ours to decode.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;


// A text is written as a JSON string; one that is not UTF-8 (a file name may
// be any bytes) as {"hex": "..."} so that its bytes survive unchanged.
nlohmann::ordered_json encode_text(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (is_valid_utf8(text)) return text;
    std::string hex;
    for (unsigned char byte : text) {
        hex.push_back(HEX[byte >> 4]);
        hex.push_back(HEX[byte & 0xF]);
    }
    return {{"hex", hex}};
}

nlohmann::ordered_json encode_patterns(const std::vector<std::string>& patterns) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& pattern : patterns) list.push_back(encode_text(pattern));
    return list;
}

nlohmann::ordered_json encode_picked(const std::vector<FileScope::PickedFolder>& folders) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& folder : folders) {
        nlohmann::ordered_json entry;
        entry["path"] = encode_text(folder.path);
        entry["recursive"] = folder.recursive;
        list.push_back(std::move(entry));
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

std::optional<std::string> decode_text(const nlohmann::json& item) {
    if (item.is_string()) return item.get<std::string>();
    if (item.is_object() && item.contains("hex") && item["hex"].is_string()) return decode_hex(item["hex"].get<std::string>());
    return std::nullopt;
}

std::vector<std::string> decode_patterns(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (auto text = decode_text(item)) out.push_back(*text);
    return out;
}

std::vector<FileScope::PickedFolder> decode_picked(const nlohmann::json& value) {
    std::vector<FileScope::PickedFolder> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_object() || !item.contains("path") || !item.contains("recursive") || !item["recursive"].is_boolean())
            continue;
        auto path = decode_text(item["path"]);
        if (!path || !path->starts_with('/')) continue;
        out.push_back({*path, item["recursive"].get<bool>()});
    }
    return out;
}

// Files written before picked folders were kept apart hold every grant among
// the allowed patterns. Their folder grants ("D/**", "D/*") are taken as
// picks, so that the page's sources decide them from now on (that is where
// such grants came from), and the bare "D" that went with each of them is
// dropped; any other pattern stays what it was.
void split_legacy_picks(PersistedPatterns& patterns) {
    std::set<std::string> folder_bases;
    std::vector<std::string> kept;
    for (const auto& pattern : patterns.allowed) {
        bool recursive = pattern.ends_with("/**");
        if (!recursive && !pattern.ends_with("/*")) continue;
        std::string base = pattern.substr(0, pattern.size() - (recursive ? 3 : 2));
        if (base.empty()) base = "/";
        folder_bases.insert(base);
        patterns.picked.push_back({glob_unescape(base), recursive});
    }
    for (const auto& pattern : patterns.allowed) {
        if (pattern.ends_with("/**") || pattern.ends_with("/*") || folder_bases.contains(pattern)) continue;
        kept.push_back(pattern);
    }
    patterns.allowed = std::move(kept);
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
        document["version"] = PERSISTED_SCOPE_VERSION;
        document["allowed"] = encode_patterns(scope.allowed_patterns());
        document["forbidden"] = encode_patterns(scope.forbidden_patterns());
        document["picked"] = encode_picked(scope.picked_folders());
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
    // Only the first format (it always wrote version 1) mixed picks in.
    bool legacy = !document.contains("version") || document["version"] == 1;
    if (legacy) {
        split_legacy_picks(patterns);
        return patterns;
    }
    if (document.contains("picked")) patterns.picked = decode_picked(document["picked"]);
    return patterns;
}

std::shared_ptr<PersistedScopeWriter> restore_persisted_scope(FileScope& scope, const std::filesystem::path& file) {
    // The file itself stays out of the page's reach, whatever folder is granted.
    scope.forbid_file(file.string());
    PersistedPatterns saved = read_persisted_scope(file);
    for (const auto& pattern : saved.allowed) regrant(scope, pattern, false);
    for (const auto& pattern : saved.forbidden) regrant(scope, pattern, true);
    for (const auto& folder : saved.picked) scope.allow_picked_folder(folder.path, folder.recursive);
    auto writer = std::make_shared<PersistedScopeWriter>(file);
    (void)writer->write(scope);
    FileScope* scope_ptr = &scope;
    scope.add_listener([writer, scope_ptr](FileScope::Change change, const std::string&) {
        // A revoked pick must be gone from the file too, or the next start
        // would grant it again.
        if (change == FileScope::Change::PathForbidden) return;
        (void)writer->write(*scope_ptr);
    });
    return writer;
}
