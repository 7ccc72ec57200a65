#include "platform/download_file.hpp"

#include <cerrno>
#include <filesystem>

#include "platform/disk_space.hpp"

namespace platform {
namespace {

// More copies of one name than anyone keeps; past it the name counts as taken.
constexpr int MAX_NAME_COPIES = 10'000;

std::string numbered_name(const std::string& name, int n) {
    std::filesystem::path plain(name);
    return plain.stem().string() + " (" + std::to_string(n) + ")" + plain.extension().string();
}

}  // namespace

std::string DownloadFile::path() const { return (std::filesystem::path(folder) / name).string(); }

IoResult<DownloadFile> create_download_file(const std::string& folder, const std::string& name) {
    auto dir = open_dir(folder);
    if (!dir && dir.error().code == ENOENT) {
        // A download folder the app makes is the user's alone.
        if (auto made = make_dirs(folder, 0700); !made) return std::unexpected(made.error());
        dir = open_dir(folder);
    }
    if (!dir) return std::unexpected(dir.error());
    for (int n = 1; n <= MAX_NAME_COPIES; ++n) {
        std::string candidate = n == 1 ? name : numbered_name(name, n);
        auto created = create_new_at(*dir, candidate);
        if (!created) {
            if (created.error().code == EEXIST) continue;
            return std::unexpected(created.error());
        }
        auto info = created->info();
        if (!info) {
            (void)remove_file_at(*dir, candidate);
            return std::unexpected(info.error());
        }
        return DownloadFile{folder, std::move(*dir), std::move(candidate), info->device, info->inode};
    }
    return std::unexpected(io_error(EEXIST));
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

void discard_download_file(const DownloadFile& file) {
    auto there = stat_nofollow_at(file.dir, file.name);
    if (!there || there->device != file.device || there->inode != file.inode) return;
    (void)remove_file_at(file.dir, file.name);
}

}  // namespace platform
