#include "platform/download_file.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/disk_space.hpp"
#include "platform/file_lock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace platform {
namespace {

// More copies of one name than anyone keeps; past it the name counts as taken.
constexpr int MAX_NAME_COPIES = 10'000;
constexpr std::size_t TEMPORARY_DIGITS = 16;
constexpr std::size_t COPY_CHUNK = 1 << 20;
// A few tries cover a name taken by chance between two random draws, or
// taken by a cleanup before its file was locked.
constexpr int TEMPORARY_TRIES = 16;

// The longest name the folder takes, in bytes.
std::size_t longest_name(const File& dir) {
    long most = ::fpathconf(dir.fd(), _PC_NAME_MAX);
    return most > 0 ? static_cast<std::size_t>(most) : NAME_MAX;
}

// "name.ext", or "name (n).ext" past the first, no longer than `longest`: a
// long name that is taken still gets its number instead of failing as too
// long. The part before the extension gives way, cut on a character boundary
// when the name is UTF-8; an extension that leaves no room for it counts as
// part of the name.
std::string numbered_name(const std::string& name, int n, std::size_t longest) {
    if (n == 1 && name.size() <= longest) return name;
    std::filesystem::path plain(name);
    std::string stem = plain.stem().string();
    std::string extension = plain.extension().string();
    std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
    if (stem.size() + number.size() + extension.size() <= longest) return stem + number + extension;
    if (number.size() + extension.size() >= longest) {
        stem = name;
        extension.clear();
    }
    std::size_t cut = longest - number.size() - extension.size();
    if (is_valid_utf8(name)) {
        // Back to the first byte of the character the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    }
    return stem.substr(0, cut) + number + extension;
}

std::string new_temporary_name() {
    std::string digits = new_uuid_v4();
    std::erase(digits, '-');
    return TEMPORARY_PREFIX + digits.substr(0, TEMPORARY_DIGITS) + TEMPORARY_SUFFIX;
}

bool same_file(const FileInfo& a, std::uint64_t device, std::uint64_t inode) {
    return a.device == device && a.inode == inode;
}

// The whole source into the file, read from the start by offset so that the
// source's own position does not matter; at most `cap` bytes are read, so a
// source that keeps growing cannot fill the folder.
IoResult<std::uint64_t> copy_from_start(const File& source, const File& target, std::uint64_t cap) {
    std::vector<char> buffer(COPY_CHUNK);
    std::uint64_t copied = 0;
    while (copied < cap) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
        ssize_t got = ::pread(source.fd(), buffer.data(), want, static_cast<off_t>(copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (got == 0) break;
        if (auto written = target.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written)
            return std::unexpected(written.error());
        copied += static_cast<std::uint64_t>(got);
    }
    return copied;
}

// Puts the open file under `final_name`. The link names exactly the open
// file, whatever is at its temporary name now. Where the file system has no
// hard links (or /proc is missing) the temporary name is renamed instead,
// once it is checked to still hold the file created; a file put there
// meanwhile is never renamed into place.
IoStatus place_under(DownloadFile& file, const std::string& final_name, bool& renamed) {
    renamed = false;
    auto linked = link_open_file_at(file.file, file.dir, final_name);
    if (linked || linked.error().code == EEXIST) return linked;
    auto there = stat_nofollow_at(file.dir, file.temp_name);
    if (!there) return std::unexpected(there.error());
    if (!same_file(*there, file.device, file.inode)) return std::unexpected(io_error(ESTALE));
    auto moved = rename_noreplace_at(file.dir, file.temp_name, final_name);
    if (moved) renamed = true;
    return moved;
}

IoResult<SavedDownload> commit(DownloadFile& file, const File& source, std::uint64_t expected_size,
                               const std::string& name) {
    auto copied = copy_from_start(source, file.file, expected_size + 1);
    if (!copied) return std::unexpected(copied.error());
    if (*copied != expected_size) return std::unexpected(io_error(EIO));
    if (auto synced = file.file.sync(); !synced) return std::unexpected(synced.error());
    const std::size_t longest = longest_name(file.dir);
    for (int n = 1; n <= MAX_NAME_COPIES; ++n) {
        std::string candidate = numbered_name(name, n, longest);
        bool renamed = false;
        auto placed = place_under(file, candidate, renamed);
        if (!placed) {
            if (placed.error().code == EEXIST) continue;
            return std::unexpected(placed.error());
        }
        // Once the file has its name the temporary one is only a second link
        // to it; a crash from here on leaves a whole file and a leftover.
        if (!renamed) discard_download_file(file);
        // The file is whole under its name whatever the folder's sync says.
        SavedDownload saved{std::move(candidate), std::nullopt};
        if (auto synced = file.dir.sync(); !synced) saved.unsynced_folder = synced.error();
        return saved;
    }
    return std::unexpected(io_error(EEXIST));
}

}  // namespace

std::string DownloadFile::temp_path() const { return (std::filesystem::path(folder) / temp_name).string(); }

bool is_temporary_name(std::string_view name) {
    std::string_view prefix(TEMPORARY_PREFIX), suffix(TEMPORARY_SUFFIX);
    if (name.size() != prefix.size() + TEMPORARY_DIGITS + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    std::string_view digits = name.substr(prefix.size(), TEMPORARY_DIGITS);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

IoResult<DownloadFile> create_download_file(const std::string& folder) {
    auto dir = open_dir(folder);
    if (!dir && dir.error().code == ENOENT) {
        // A download folder the app makes is the user's alone.
        if (auto made = make_dirs(folder, 0700); !made) return std::unexpected(made.error());
        dir = open_dir(folder);
    }
    if (!dir) return std::unexpected(dir.error());
    for (int attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
        std::string name = new_temporary_name();
        auto created = create_new_at(*dir, name);
        if (!created) {
            if (created.error().code == EEXIST) continue;
            return std::unexpected(created.error());
        }
        auto info = created->info();
        if (!info) {
            (void)remove_file_at(*dir, name);
            return std::unexpected(info.error());
        }
        // Between the creation and the lock, a start-up's cleanup (of another
        // instance sharing the folder) may take the new file for a leftover:
        // open it, lock it and remove its name. So the name is checked once
        // the lock is held: a cleanup that comes later finds the file locked
        // and leaves it, and a name that a cleanup holds, or has already
        // removed, is left to it and another one is made. A file system
        // without locks still takes the file: its leftovers are then never
        // removed, as they cannot be told from a running save.
        auto locked = try_lock_exclusive(*created);
        if (locked && !*locked) continue;
        if (locked) {
            auto there = stat_nofollow_at(*dir, name);
            if (!there || !same_file(*there, info->device, info->inode)) continue;
        }
        return DownloadFile{folder, std::move(*dir), std::move(name), std::move(*created), info->device, info->inode};
    }
    return std::unexpected(io_error(EEXIST));
}

IoResult<SavedDownload> commit_download_file(DownloadFile& file, const File& source, std::uint64_t expected_size,
                                             const std::string& name) {
    auto committed = commit(file, source, expected_size, name);
    if (!committed) discard_download_file(file);
    file.file.close();
    file.dir.close();
    return committed;
}

std::optional<IoError> download_failure_cause(const DownloadFile& file, std::uint64_t needed) {
    // A folder removed (or put elsewhere) after the file was made: the write
    // by its path found nothing.
    auto named = stat_follow(file.folder);
    if (!named) return named.error();
    auto opened = file.dir.info();
    if (opened && (named->device != opened->device || named->inode != opened->inode)) return io_error(ENOENT);
    if (auto room = available_bytes(file.dir); room && *room < needed) return io_error(ENOSPC);
    // Room the volume shows may still be refused: a quota, a size limit, a
    // file system made read-only since.
    auto reserved = reserve_space_in(file.dir, needed);
    if (!reserved && reserved.error().code != EOPNOTSUPP) return reserved.error();
    return std::nullopt;
}

void discard_download_file(DownloadFile& file) {
    if (file.dir.fd() >= 0) {
        auto there = stat_nofollow_at(file.dir, file.temp_name);
        if (there && same_file(*there, file.device, file.inode)) (void)remove_file_at(file.dir, file.temp_name);
    }
    file.file.close();
}

std::size_t remove_leftover_temporaries(const std::string& folder) {
    auto dir = open_dir(folder);
    if (!dir) return 0;
    auto entries = list_dir(*dir);
    if (!entries) return 0;
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        if (!is_temporary_name(entry.name)) continue;
        auto opened = open_rw_nofollow_at(*dir, entry.name);
        if (!opened) continue;
        auto info = opened->info();
        if (!info || info->kind != FileKind::Regular) continue;
        // A lock held means a save of a running instance is writing it.
        auto locked = try_lock_exclusive(*opened);
        if (!locked || !*locked) continue;
        auto there = stat_nofollow_at(*dir, entry.name);
        if (!there || !same_file(*there, info->device, info->inode)) continue;
        if (remove_file_at(*dir, entry.name)) ++removed;
    }
    return removed;
}

}  // namespace platform
