#pragma once
// One download of one address into one file, on a thread of its own.

#include <QThread>
#include <atomic>
#include <string>

namespace yuesheng {

/// Starts downloading at once. Status() is 0 until the download has ended, then 1
/// (the file is complete at FileName) or -1 (failed: nothing new at FileName), set
/// once. Only http and https addresses are fetched, and a body of at most
/// maxLyricsFileBytes. The object outlives its thread; the creator calls release() once
/// it has read the final status, or cancel() to end the download early.
class TkezDownFile final : public QThread {
    Q_OBJECT

  public:
    /// Url: GBK bytes as the page gave them. FileName: file-system path (UTF-8 bytes).
    /// Create on the GUI thread. Throws std::runtime_error when no thread can be started.
    /// A parent that goes first waits for the thread (cancel() it first to keep that short).
    TkezDownFile(std::string Url, std::string FileName, bool ShowMsg, QObject* parent = nullptr);
    ~TkezDownFile() override;

    TkezDownFile(const TkezDownFile&) = delete;
    TkezDownFile& operator=(const TkezDownFile&) = delete;

    /// 0 while downloading, then 1 or -1. Any thread may call it.
    int Status() const { return m_status.load(std::memory_order_acquire); }

    /// Ends a running download soon (within about 0.1 s): Status() becomes -1 and nothing
    /// new is left at FileName. Any thread may call it; no effect once the status is set.
    void cancel() { m_cancelled.store(true, std::memory_order_release); }

    /// Gives the object up: deletes it now when its thread has ended, else once it
    /// has (on the GUI thread's event loop). Never waits for the thread. GUI thread only;
    /// the object must not be used afterwards.
    void release();

    /// Seconds without a received byte after which a download fails (60 unless set).
    static void setStallSeconds(long seconds);
    static long stallSeconds();

  private:
    // Declared first, so it is 0 before anything else is set.
    std::atomic<int> m_status{0};
    std::atomic<bool> m_cancelled{false};

  public:
    const std::string Url;
    const std::string FileName;
    const bool ShowMsg;

  signals:
    /// Emitted on the worker's thread right after Status() has left 0. Connect (queued)
    /// first, then read Status(): a status not seen then is announced by the signal.
    void statusSet();

  protected:
    void run() override;

  private:
    void Execute();
    void setStatus(int status);
};

} // namespace yuesheng
