#include "ui/ui_post.h"

#include <QMetaObject>

UiPost::UiPost() : m_target(std::make_unique<QObject>()) {}

UiPost::~UiPost()
{
    Close();
}

void UiPost::Post(std::function<void()> function)
{
    std::lock_guard lock(m_mutex);
    if (m_target)
        QMetaObject::invokeMethod(m_target.get(), std::move(function), Qt::QueuedConnection);
}

void UiPost::Close()
{
    std::unique_ptr<QObject> target;
    {
        std::lock_guard lock(m_mutex);
        target = std::move(m_target);
    }
    // Deleting the receiver discards the calls still queued for it.
}
