#include "model_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/sha256.hpp"

namespace {

using ordered_json = nlohmann::ordered_json;

// The one model the program knows. The address names a fixed revision of the
// published file, so the digest below can never legitimately change.
const CatalogEntry MODEL_CATALOG[] = {{
    "qwen3-4b-instruct-2507",
    "Qwen3 4B Instruct 2507",
    "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
    "https://huggingface.co/bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF/resolve/"
    "ae44f08e1392f39c0e474af10c3ff8355c8b6688/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
    "2fde00ce69dd4899c70d020845e2638353015bba0fdf161b3eb965f2bca4464e",
}};

constexpr std::size_t HASH_BUFFER_BYTES = 131'072;

std::string errno_text(int error) { return std::system_category().message(error); }

// What stands at the model file path, links followed.
enum class ModelFileState { Absent, RegularFile, Other };

struct ModelFileFacts {
    ModelFileState state = ModelFileState::Absent;
    std::uint64_t size = 0;
};

// A missing file, or a path through something that is not a folder, means
// "not present"; any other failure of the status call is answered as such.
Result<ModelFileFacts> inspect_model_file(const std::filesystem::path& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) return ModelFileFacts{};
        return fail(errno_text(error));
    }
    // A folder, a FIFO or a device is never taken for the model and never opened.
    if (!S_ISREG(facts.st_mode)) return ModelFileFacts{ModelFileState::Other, 0};
    return ModelFileFacts{ModelFileState::RegularFile, static_cast<std::uint64_t>(facts.st_size)};
}

}  // namespace

CatalogEntry catalog_entry(const AppHandle& app) {
    CatalogEntry entry = MODEL_CATALOG[0];
    if (app.seams.catalog_url) entry.download_url = *app.seams.catalog_url;
    if (app.seams.catalog_sha256) entry.expected_sha256 = *app.seams.catalog_sha256;
    return entry;
}

Result<std::filesystem::path> models_dir(const AppHandle& app) {
    auto local = app.local_data_dir();
    if (!local) return local;
    return *local / "models";
}

Result<std::filesystem::path> model_file_path(const AppHandle& app, const CatalogEntry& entry) {
    auto folder = models_dir(app);
    if (!folder) return folder;
    return *folder / entry.file_name;
}

bool same_digest(std::string_view left, std::string_view right) { return left == right; }

Result<std::string> sha256_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO that took the file's place from blocking the
    // open; such a file is then refused below. Regular files ignore the flag.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return fail(errno_text(errno));
    if (!S_ISREG(facts.st_mode)) return fail(errno_text(S_ISDIR(facts.st_mode) ? EISDIR : EINVAL));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hasher;
    std::vector<unsigned char> buffer(HASH_BUFFER_BYTES);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (got == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
    }
    return hasher.finish_hex();
}

Result<std::string> get_managed_models(AppHandle& app) {
    const CatalogEntry entry = catalog_entry(app);
    auto path = model_file_path(app, entry);
    if (!path) return fail(path.error());

    auto facts = inspect_model_file(*path);
    if (!facts) return fail("Impossibile leggere il modello locale: " + facts.error());

    bool present = facts->state == ModelFileState::RegularFile;
    bool installed = false;
    if (present) {
        // The size is the one the status call reported; the file is not held
        // between that call and the hash.
        auto digest = run_blocking_job<std::string>(app, [file = *path] { return sha256_file(file); });
        if (!digest) return fail(digest.error());
        installed = same_digest(*digest, entry.expected_sha256);
    }

    ordered_json model;
    model["id"] = entry.id;
    model["name"] = entry.name;
    model["fileName"] = entry.file_name;
    model["downloadUrl"] = entry.download_url;
    model["expectedSha256"] = entry.expected_sha256;
    model["filePresent"] = present;
    model["installed"] = installed;
    model["bytesOnDisk"] = present ? ordered_json(facts->size) : ordered_json(nullptr);
    return ordered_json::array({model}).dump();
}

namespace {
const char* NOT_AVAILABLE = "Comando non disponibile in questa build";
}

Result<std::string> install_managed_model(AppHandle&, const std::string&) { return fail(NOT_AVAILABLE); }
Result<std::string> cancel_managed_model(const std::string&) { return fail(NOT_AVAILABLE); }
Status install_catalog_model(AppHandle&, const std::string&, const InstallConfig&) { return fail(NOT_AVAILABLE); }
