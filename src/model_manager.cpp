#include "model_manager.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/disk_space.hpp"
#include "platform/file_ops.hpp"
#include "platform/http_download.hpp"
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

const char* NOT_REGULAR_TEXT = "Non è un file regolare";

// What stands at the model file path, links followed.
enum class ModelFileState { Absent, RegularFile, Other };

struct ModelFileFacts {
    ModelFileState state = ModelFileState::Absent;
    std::uint64_t size = 0;
};

// A missing file, or a path through something that is not a folder, means
// "not present"; any other failure of the status call is answered as such.
Result<ModelFileFacts> inspect_model_file(const std::filesystem::path& path) {
    auto info = platform::stat_follow(path.string());
    if (!info) {
        if (info.error().not_found()) return ModelFileFacts{};
        return fail(info.error().text);
    }
    // A folder, a FIFO or a device is never taken for the model and never opened.
    if (info->kind != platform::FileKind::Regular) return ModelFileFacts{ModelFileState::Other, 0};
    return ModelFileFacts{ModelFileState::RegularFile, info->size};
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
    // The open never blocks on a FIFO that took the file's place; anything
    // but a regular file is then refused before a byte is read.
    auto file = platform::open_read_follow(path.string());
    if (!file) return fail(file.error().text);
    auto info = file->info();
    if (!info) return fail(info.error().text);
    if (info->kind == platform::FileKind::Directory) return fail(platform::io_error(EISDIR).text);
    if (info->kind != platform::FileKind::Regular) return fail(NOT_REGULAR_TEXT);
    const int fd = file->fd();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hasher;
    std::vector<unsigned char> buffer(HASH_BUFFER_BYTES);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(platform::io_error(errno).text);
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

// ---------------------------------------------------------------------------
// Download and installation
//
// ACTIVE_DOWNLOAD: empty -> holds the token of the one running installation
// (filled by install_catalog_model step 2) -> empty again when its guard is
// released, whatever the outcome. While it holds a token a second
// installation is refused, also during the first one's clean-up.
//
// The partial file "<file name>.part": created or truncated once the response
// has passed its checks, grows while the body arrives, then is either renamed
// onto the model file after its length and digest were checked, or removed.
// The model file is not touched until the new one has been verified; from
// its removal until the rename ends there is no model file.

namespace {

using platform::CancelToken;
using platform::HttpGet;

const char* CANCELLED_TEXT = "Download annullato dall'utente";

struct DownloadSlot {
    std::mutex mutex;
    std::shared_ptr<CancelToken> token;
};

DownloadSlot& active_download() {
    static DownloadSlot slot;
    return slot;
}

const char* SLOT_UNAVAILABLE_TEXT = "Stato del download non disponibile";

// The slot's lock, or nothing when the mutex cannot be taken. Nothing that
// runs under it can throw, so a holder never leaves it half-updated.
std::optional<std::unique_lock<std::mutex>> lock_slot() {
    try {
        return std::unique_lock(active_download().mutex);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Empties the slot; never cancels the token. The handle is dropped after the
// lock is released.
void clear_download_slot() {
    std::shared_ptr<CancelToken> dropped;
    auto lock = lock_slot();
    if (lock) dropped = std::move(active_download().token);
}

struct DownloadSlotGuard {
    DownloadSlotGuard() = default;
    DownloadSlotGuard(const DownloadSlotGuard&) = delete;
    DownloadSlotGuard& operator=(const DownloadSlotGuard&) = delete;
    ~DownloadSlotGuard() { clear_download_slot(); }
};

void emit_download_progress(AppHandle& app, std::string_view phase, std::uint64_t downloaded,
                            std::optional<std::uint64_t> total) {
    if (!app.emit) return;
    ordered_json payload;
    payload["modelId"] = MODEL_CATALOG[0].id;
    payload["phase"] = phase;
    payload["downloadedBytes"] = downloaded;
    payload["totalBytes"] = total ? ordered_json(*total) : ordered_json(nullptr);
    // A broadcast that fails does not change the installation's outcome.
    [[maybe_unused]] auto sent = app.emit(MODEL_PROGRESS_EVENT, payload.dump());
}

Result<platform::File> open_partial(const std::filesystem::path& path) {
    // Created or truncated without following a link at the name; a FIFO
    // without a reader fails at once instead of blocking the open, and
    // anything but a regular file is refused before a byte is written.
    auto file = platform::create_truncate(path.string());
    if (!file) return fail(file.error().text);
    auto info = file->info();
    if (!info) return fail(info.error().text);
    if (info->kind != platform::FileKind::Regular) return fail(NOT_REGULAR_TEXT);
    return std::move(*file);
}

// Where a write starts the writeback of the step before it, so that the
// final sync finds little left to do.
constexpr std::uint64_t WRITEBACK_STEP = 8ULL << 20;

Status write_piece(const platform::File& file, const char* data, std::size_t size, std::uint64_t offset) {
    if (auto wrote = file.write_all({data, size}); !wrote) return fail(wrote.error().text);
    std::uint64_t end = offset + size;
    if (end / WRITEBACK_STEP != offset / WRITEBACK_STEP) {
        std::uint64_t start = (end / WRITEBACK_STEP - 1) * WRITEBACK_STEP;
        ::sync_file_range(file.fd(), static_cast<off_t>(start), static_cast<off_t>(WRITEBACK_STEP),
                          SYNC_FILE_RANGE_WRITE);
    }
    return {};
}

Status sync_and_close(platform::File& file) {
    // Writes go straight to the descriptor, so there is no buffer of ours to
    // flush; fsync makes data and metadata reach the device.
    auto synced = file.sync();
    file.close();
    if (!synced) return fail(synced.error().text);
    return {};
}

std::string gib(std::uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1073741824.0); }

// An eventfd shared with the jobs that signal through it, so a job that
// ends late never writes to a closed (or reused) descriptor.
struct WakeFd {
    int fd = -1;
    explicit WakeFd(int value) : fd(value) {}
    ~WakeFd() { ::close(fd); }
    static Result<std::shared_ptr<WakeFd>> create() {
        int value = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (value < 0) return fail(platform::io_error(errno).text);
        return std::make_shared<WakeFd>(value);
    }
    void signal() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t value = 0;
        [[maybe_unused]] auto got = ::read(fd, &value, sizeof value);
    }
};

// One piece on its way to disk: written, then fed to the digest, as one job
// of the blocking pool, so the order of both stays the order of the body. At
// most one is in flight. It uses the caller's buffer, hasher and descriptor,
// so it is waited for on every way out, before those go.
class PieceInFlight {
public:
    explicit PieceInFlight(std::shared_ptr<WakeFd> wake) : m_wake(std::move(wake)) {}
    ~PieceInFlight() {
        if (m_result.valid()) m_result.wait();
    }
    PieceInFlight(const PieceInFlight&) = delete;
    PieceInFlight& operator=(const PieceInFlight&) = delete;

    bool busy() const { return m_result.valid(); }
    bool done() const { return busy() && m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    void start(ThreadPool& pool, const platform::File& file, const std::vector<char>& piece, std::uint64_t offset,
               Sha256& hasher) {
        auto promise = std::make_shared<std::promise<Status>>();
        m_result = promise->get_future();
        m_size = piece.size();
        pool.post([promise, wake = m_wake, &file, data = piece.data(), size = piece.size(), offset, &hasher] {
            Status outcome;
            try {
                outcome = write_piece(file, data, size, offset);
                if (outcome) hasher.update(data, size);
            } catch (...) {
                outcome = fail("task panicked");
            }
            // The signal goes first: once the result can be taken, no
            // signal of this job is still to come and be left over.
            wake->signal();
            promise->set_value(std::move(outcome));
        });
    }

    // Waits for the piece; answers its size once it is on disk and hashed.
    Result<std::size_t> finish() {
        Status outcome = m_result.get();
        m_wake->drain();
        if (!outcome) return fail(outcome.error());
        return m_size;
    }

private:
    std::shared_ptr<WakeFd> m_wake;
    std::future<Status> m_result;
    std::size_t m_size = 0;
};

struct DownloadPaths {
    std::filesystem::path folder;
    std::filesystem::path partial;
    std::filesystem::path model;
};

Status run_download(AppHandle& app, const CatalogEntry& entry, const CancelToken& token, const DownloadPaths& paths,
                    const InstallConfig& config) {
    // 1. The client: a limit on the connect and one on silence afterwards.
    platform::HttpGetOptions options;
    options.url = entry.download_url;
    options.ca_file = app.seams.ca_file;
    options.connect_timeout = config.connect_timeout;
    options.silence_timeout = config.silence_timeout;
    auto client = HttpGet::create(options);
    if (!client) return fail(client.error());
    HttpGet& get = **client;

    // 2-3. The response, unless the user cancels first.
    HttpGet::Head head;
    std::string error;
    switch (get.wait_head(token, head, error)) {
    case HttpGet::Outcome::Cancelled: return fail(CANCELLED_TEXT);
    case HttpGet::Outcome::Failed: return fail(error);
    default: break;
    }
    if (head.status != 200) return fail("Risposta download inattesa");

    // 4-6. Room for the largest accepted model, whatever this body announces.
    const std::optional<std::uint64_t> total = head.content_length;
    auto available = config.available_bytes ? config.available_bytes(paths.folder)
                                            : platform::available_bytes(paths.folder);
    if (!available) return fail("Impossibile verificare lo spazio disponibile: " + available.error());
    if (*available < config.min_free_bytes)
        return fail(fmt::format("Spazio insufficiente: disponibili {} GiB, richiesti almeno {} GiB", gib(*available),
                                gib(config.min_free_bytes)));
    if (total && *total > config.max_download_bytes) return fail("Dimensione del download inattesa");

    // 7. The partial file, truncated whatever an earlier run left in it.
    auto opened = run_blocking_job<platform::File>(app, [path = paths.partial] { return open_partial(path); });
    if (!opened) return fail(opened.error());
    platform::File partial = std::move(*opened);
    Sha256 hasher;
    std::uint64_t count = 0;
    emit_download_progress(app, "downloading", 0, total);
    // Counted from when an event has gone out, like every later one, so a
    // slow delivery never brings the next event closer than the interval.
    auto last_event = std::chrono::steady_clock::now();

    // 8. Each piece is written, hashed and counted, then its buffer is
    // reused: the file is never read back. Writing and hashing run on the
    // blocking pool while this thread receives the next piece.
    auto wake = WakeFd::create();
    if (!wake) return fail(wake.error());
    std::vector<char> receiving;
    std::vector<char> writing;
    std::uint64_t received = 0;
    PieceInFlight in_flight(*wake);
    auto complete_piece = [&]() -> Status {
        auto stored = in_flight.finish();
        if (!stored) return fail(stored.error());
        count += *stored;
        if (std::chrono::steady_clock::now() - last_event >= PROGRESS_INTERVAL) {
            emit_download_progress(app, "downloading", count, total);
            last_event = std::chrono::steady_clock::now();
        }
        return {};
    };
    // A piece still being written is finished before any other ending, so a
    // failed write is the answer it should be.
    auto end_with = [&](std::string text) -> Status {
        if (in_flight.busy())
            if (auto stored = complete_piece(); !stored) return stored;
        return fail(std::move(text));
    };
    HttpGet::SideWait side{(*wake)->fd, [&] { return in_flight.done(); }};
    for (bool more = true; more;) {
        switch (get.next_chunk(token, receiving, error, in_flight.busy() ? &side : nullptr)) {
        case HttpGet::Outcome::Cancelled: return end_with(CANCELLED_TEXT);
        case HttpGet::Outcome::Failed: return end_with(error);
        case HttpGet::Outcome::Side:
            if (auto stored = complete_piece(); !stored) return stored;
            break;
        case HttpGet::Outcome::End:
            if (in_flight.busy())
                if (auto stored = complete_piece(); !stored) return stored;
            more = false;
            break;
        case HttpGet::Outcome::Ready:
            if (receiving.size() > config.max_download_bytes - received)
                return end_with("Download oltre la dimensione massima consentita");
            if (in_flight.busy())
                if (auto stored = complete_piece(); !stored) return stored;
            received += receiving.size();
            std::swap(receiving, writing);
            in_flight.start(*app.blocking, partial, writing, count, hasher);
            break;
        }
    }
    std::vector<char>().swap(receiving);
    std::vector<char>().swap(writing);

    // 9-10. On the device, then the length the server announced.
    if (auto synced = run_blocking_job<void>(app, [&partial] { return sync_and_close(partial); }); !synced)
        return fail(synced.error());
    if (total && count != *total) return fail(fmt::format("Download incompleto: {}/{} byte", count, *total));

    // 11-13. The digest decides; a cancel that came meanwhile still counts.
    emit_download_progress(app, "verifying", count, total);
    std::string digest = hasher.finish_hex();
    if (!same_digest(digest, entry.expected_sha256)) return fail("Checksum SHA-256 non valido: " + digest);
    if (token.cancelled()) return fail(CANCELLED_TEXT);

    // 14-16. Replace the old model file. Removed as a file: a folder standing
    // there fails the installation rather than being deleted with its content.
    if (platform::stat_follow(paths.model.string())) {
        auto removed = run_blocking_job<void>(app, [path = paths.model.string()]() -> Status {
            if (auto gone = platform::remove_file(path); !gone) return fail(gone.error().text);
            return {};
        });
        if (!removed) return fail(removed.error());
    }
    auto renamed = run_blocking_job<void>(app, [from = paths.partial.string(), to = paths.model.string()]() -> Status {
        if (auto moved = platform::rename_replace(from, to); !moved) return fail(moved.error().text);
        return {};
    });
    if (!renamed) return fail(renamed.error());
    // The new name must survive a power cut; the file itself was synced above.
    // The model is in place by now, so a failure here changes no outcome.
    run_blocking_job<void>(app, [folder = paths.folder.string()]() -> Status {
        [[maybe_unused]] auto synced = platform::sync_dir(folder);
        return {};
    });
    emit_download_progress(app, "installed", count, total);
    return {};
}

}  // namespace

Status install_catalog_model(AppHandle& app, const std::string& model_id, const InstallConfig& config) {
    const CatalogEntry entry = catalog_entry(app);
    // 1. Only the catalog's model, byte for byte.
    if (model_id != entry.id) return fail("Modello non presente nel catalogo");

    // 2. Take the slot, or refuse while another installation holds it.
    auto created = CancelToken::create();
    if (!created) return fail(created.error());
    std::shared_ptr<CancelToken> token = *created;
    {
        auto lock = lock_slot();
        if (!lock) return fail(SLOT_UNAVAILABLE_TEXT);
        if (active_download().token) return fail("Un download è già in corso");
        active_download().token = token;
    }
    DownloadSlotGuard guard;

    // 3. The folders; these failures send no event.
    auto folder = models_dir(app);
    if (!folder) return fail(folder.error());
    if (auto made = platform::make_dirs(folder->string()); !made) return fail(made.error().text);
    DownloadPaths paths{*folder, *folder / (entry.file_name + ".part"), *folder / entry.file_name};

    // 4. A valid model file already in place ends the installation without a request.
    auto facts = inspect_model_file(paths.model);
    if (facts && facts->state == ModelFileState::RegularFile) {
        emit_download_progress(app, "verifying", 0, std::nullopt);
        auto digest = run_blocking_job<std::string>(app, [path = paths.model] { return sha256_file(path); });
        if (!digest) return fail(digest.error());
        if (same_digest(*digest, entry.expected_sha256)) {
            emit_download_progress(app, "installed", 0, std::nullopt);
            return {};
        }
    }

    // 5-6. The download; any failure removes the partial file and sends one
    // terminal event, "cancelled" whenever the user cancelled by then.
    auto downloaded = run_download(app, entry, *token, paths, config);
    if (downloaded) return {};
    run_blocking_job<void>(app, [path = paths.partial.string()]() -> Status {
        [[maybe_unused]] auto removed = platform::remove_file(path);
        return {};
    });
    emit_download_progress(app, token->cancelled() ? "cancelled" : "error", 0, std::nullopt);
    return fail(downloaded.error());
}

Result<std::string> install_managed_model(AppHandle& app, const std::string& model_id) {
    InstallConfig config;
    if (app.seams.min_free_bytes) config.min_free_bytes = *app.seams.min_free_bytes;
    auto installed = install_catalog_model(app, model_id, config);
    if (!installed) return fail(installed.error());
    return std::string("null");
}

Result<std::string> cancel_managed_model(const std::string& model_id) {
    if (model_id != MODEL_CATALOG[0].id) return fail("Modello non presente nel catalogo");
    std::shared_ptr<CancelToken> token;
    {
        auto lock = lock_slot();
        if (!lock) return fail(SLOT_UNAVAILABLE_TEXT);
        token = active_download().token;
    }
    // Cancelled outside the lock: the token is shared, and cancelling it
    // only sets its flag and wakes its waits.
    if (!token) return std::string("false");
    token->cancel();
    return std::string("true");
}
