#pragma once
// One download of one address into one file, on a thread of its own.

#include <QThread>
#include <atomic>
#include <string>

namespace yuesheng {

/// Starts downloading at once. Status() is 0 until the download has ended, then 1
/// (the file is complete at FileName) or -1 (failed: nothing new at FileName), set
/// once. Only http and https addresses are fetched. The object outlives its thread;
/// the creator calls release() once it has read the final status.
class TkezDownFile final : public QThread {
    Q_OBJECT

  public:
    /// Url: GBK bytes as the page gave them. FileName: file-system path (UTF-8 bytes).
    /// Create on the GUI thread. Throws std::runtime_error when no thread can be started.
    TkezDownFile(std::string Url, std::string FileName, bool ShowMsg);
    ~TkezDownFile() override;

    TkezDownFile(const TkezDownFile&) = delete;
    TkezDownFile& operator=(const TkezDownFile&) = delete;

    /// 0 while downloading, then 1 or -1. Any thread may call it.
    int Status() const { return m_status.load(std::memory_order_acquire); }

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
