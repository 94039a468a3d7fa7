#include "platform/kezDownFile.h"

#include "core/search.h"
#include "core/text_codec.h"
#include "platform/curl_library.h"
#include "platform/lyrics_file_io.h"
#include "platform/message_boxes.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace yuesheng {

namespace {

std::atomic<long> g_stallSeconds{60};

// Only once curlLibrary() has answered: every handle below comes from it.
const CurlLibrary& curl() { return *curlLibrary(); }

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl().urlCleanup(u); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl().multiCleanup(m); }
};

// One easy handle inside a multi handle, taken out again before either goes.
class MultiTransfer {
  public:
    MultiTransfer(CURLM* multi, CURL* easy) : m_multi(multi), m_easy(easy) {
        m_added = curl().multiAddHandle(multi, easy) == CURLM_OK;
    }
    ~MultiTransfer() {
        if (m_added)
            curl().multiRemoveHandle(m_multi, m_easy);
    }
    MultiTransfer(const MultiTransfer&) = delete;
    MultiTransfer& operator=(const MultiTransfer&) = delete;

    /// Runs the transfer to its end; false when it failed or cancelled became true.
    bool run(const std::atomic<bool>& cancelled) {
        if (!m_added)
            return false;
        int running = 1;
        while (running > 0) {
            if (cancelled.load(std::memory_order_acquire))
                return false;
            if (curl().multiPerform(m_multi, &running) != CURLM_OK)
                return false;
            // 100 ms: how soon a cancel is seen while the peer sends nothing.
            if (running > 0 && curl().multiPoll(m_multi, nullptr, 0, 100, nullptr) != CURLM_OK)
                return false;
        }
        int left = 0;
        while (CURLMsg* msg = curl().multiInfoRead(m_multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy)
                return msg->data.result == CURLE_OK;
        return false;
    }

  private:
    CURLM* m_multi;
    CURL* m_easy;
    bool m_added = false;
};

// The body goes to a file beside the target; it replaces the target only once it
// is complete, so a failed or cut-off download leaves the target as it was (the
// numbered lyrics file is also the cache: a partial one would be shown as lyrics).
class TempFile {
  public:
    explicit TempFile(const std::string& target) {
        const std::filesystem::path t(target);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x.part", random());
            const std::filesystem::path name =
                t.parent_path() / ("." + t.filename().string() + suffix);
            m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd >= 0)
                m_path = name.string();
            else if (errno != EEXIST)
                break;
        }
    }
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    /// False (nothing written) once the body would pass maxLyricsFileBytes.
    bool write(const char* data, std::size_t size) {
        if (size > static_cast<std::uint64_t>(maxLyricsFileBytes) - m_written)
            return false;
        m_written += size;
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Closes the file and renames it to target; false (and the file removed) on failure.
    bool commit(const std::string& target) {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            return false;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_path.clear();
        return true;
    }

  private:
    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_written = 0;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* file = static_cast<TempFile*>(user);
    return file->write(data, size * count) ? size * count : 0; // 0 makes curl stop
}

bool download(const std::string& utf8Url, const std::string& target, long stallSeconds,
              const std::atomic<bool>& cancelled) {
    if (!curlLibrary())
        return false;
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl().url());
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl().easyInit());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl().multiInit());
    if (!url || !easy || !multi)
        return false;
    // Spaces and non-ASCII bytes in a page's link are percent-encoded, as a browser does.
    if (curl().urlSet(url.get(), CURLUPART_URL, utf8Url.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return false;

    TempFile file(target);
    if (!file.isOpen())
        return false;

    CURL* h = easy.get();
    curl().easySetopt(h, CURLOPT_CURLU, url.get());
    curl().easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    // The address comes from a web page: it must never make us copy a local file.
    curl().easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easySetopt(h, CURLOPT_MAXREDIRS, 20L); // 20: the redirect limit browsers use
    // A stalled transfer fails (else its waiting window could never close); nothing
    // else limits how long a download may take.
    curl().easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easySetopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    // The loader's limit: a body that is declared larger fails at once, one that streams
    // on fails in writeBody when it passes the limit.
    curl().easySetopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxLyricsFileBytes));
    curl().easySetopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl().easySetopt(h, CURLOPT_WRITEDATA, &file);

    // The multi interface only so that a cancel is seen while the transfer waits.
    if (!MultiTransfer(multi.get(), h).run(cancelled))
        return false;
    long code = 0;
    curl().easyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400) // an error page is no downloaded file
        return false;
    return file.commit(target);
}

} // namespace

TkezDownFile::TkezDownFile(std::string Url, std::string FileName, bool ShowMsg, QObject* parent)
    : QThread(parent), Url(std::move(Url)), FileName(std::move(FileName)), ShowMsg(ShowMsg) {
    start();
    // A thread that could not be created is neither running nor finished; without it
    // Status would stay 0 and the creator would wait for ever.
    if (!isRunning() && !isFinished())
        throw std::runtime_error(gbkToUtf8(message::cannotStartDownload));
}

TkezDownFile::~TkezDownFile() {
    // release() deletes only once run() has returned; this covers the thread's last steps.
    wait();
}

void TkezDownFile::release() {
    // Connected before the check, so a thread that ends in between is still seen; a
    // queued deleteLater left over is dropped when the object is deleted here.
    connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
    if (isFinished())
        delete this;
}

void TkezDownFile::setStallSeconds(long seconds) {
    g_stallSeconds.store(seconds);
}

long TkezDownFile::stallSeconds() {
    return g_stallSeconds.load();
}

void TkezDownFile::setStatus(int status) {
    m_status.store(status, std::memory_order_release);
    // A creator connects to statusSet and then reads Status; the fence keeps this
    // store and the signal's look at the connections from passing each other, so
    // it either sees the status or gets the signal.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    emit statusSet();
}

void TkezDownFile::run() {
    try {
        Execute();
    } catch (...) {
        // Nothing reports an error that escapes the body.
    }
    // Whatever went wrong, the creator waits for Status to leave 0.
    if (m_status.load(std::memory_order_relaxed) == 0)
        setStatus(-1);
}

void TkezDownFile::Execute() {
    bool ok = false;
    try {
        const std::filesystem::path dir = std::filesystem::path(FileName).parent_path();
        if (!dir.empty()) {
            std::error_code ignored; // a missing directory shows as a failed download
            std::filesystem::create_directories(dir, ignored);
        }
        ok = download(gbkToUtf8(Url), FileName, stallSeconds(), m_cancelled);
    } catch (...) {
        ok = false;
    }
    setStatus(ok ? 1 : -1);

    if (!ShowMsg)
        return;
    const std::string text = "下载" + FileName + (ok ? "完毕" : "失败");
    ShowInfo(utf8ToGbk(text));
}

} // namespace yuesheng
