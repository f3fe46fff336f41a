#pragma once
// Runs functions on the user-interface thread on behalf of another thread, without waiting for
// them. Nothing posted runs after Close, and posting after Close does nothing.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

class UiPost {
public:
    UiPost(); // user-interface thread
    ~UiPost();
    UiPost(const UiPost&) = delete;
    UiPost& operator=(const UiPost&) = delete;

    // Any thread.
    void Post(std::function<void()> function);
    // User-interface thread. Drops what is still pending.
    void Close();

private:
    std::mutex m_mutex;
    std::unique_ptr<QObject> m_target;
};
