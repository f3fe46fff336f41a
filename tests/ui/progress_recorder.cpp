/*
 * Records each showing of a top-level window titled "Flash Update": every text its status field
 * takes and every value its progress bar takes. The constructor installs an application-wide event
 * filter and the destructor removes it. On each Show event of that window the filter starts a new
 * Run and connects the two controls' change signals, which append to that run. InOrder then checks
 * a run's lines afterwards.
 */
#include "tests/ui/progress_recorder.h"

#include "res/resource.h"
#include "tests/ui/ui_harness.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QProgressBar>

ProgressRecorder::ProgressRecorder()
{
    qApp->installEventFilter(this);
}

ProgressRecorder::~ProgressRecorder()
{
    qApp->removeEventFilter(this);
}

bool ProgressRecorder::InOrder(std::size_t run, std::initializer_list<const char*> lines) const
{
    if (run >= m_runs.size())
        return false;
    auto next = lines.begin();
    for (const Line& line : m_runs[run].lines)
        if (next != lines.end() && line.text == QString::fromUtf8(*next))
            ++next;
    return next == lines.end();
}

bool ProgressRecorder::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees the first showing before the dialog does, so before the worker starts.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        if (window->isWindow() && window->windowTitle() == QStringLiteral("Flash Update")) {
            // The slots capture the run's index rather than a reference, because emplace_back may
            // reallocate m_runs and leave earlier references dangling.
            const std::size_t run = m_runs.size();
            m_runs.emplace_back();
            auto* status = static_cast<QLineEdit*>(Control(window, IDC_STATUS));
            auto* bar = static_cast<QProgressBar*>(Control(window, IDC_PROGRESS));
            connect(status, &QLineEdit::textChanged, this, [this, run, status](const QString& text) {
                // A line counts as an error only when the field's base colour is exactly pure red
                // at the moment its text changes.
                m_runs[run].lines.push_back({text, status->palette().color(QPalette::Base) == QColor(255, 0, 0)});
            });
            connect(bar, &QProgressBar::valueChanged, this,
                    [this, run](int value) { m_runs[run].percents.push_back(value); });
        }
    }
    return QObject::eventFilter(watched, event);
}
