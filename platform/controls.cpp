/*
 * Each CProgressCtrl method acts only when the attached widget is a QProgressBar; otherwise it
 * does nothing and returns 0.
 */
#include "platform/controls.h"

#include <QProgressBar>

#include <algorithm>

void CProgressCtrl::SetRange(short lower, short upper)
{
    if (auto* bar = qobject_cast<QProgressBar*>(m_hWnd.data()))
        bar->setRange(lower, upper);
}

int CProgressCtrl::SetPos(int position)
{
    auto* bar = qobject_cast<QProgressBar*>(m_hWnd.data());
    if (!bar)
        return 0;
    // A QProgressBar that has never been given a value reports one below its minimum, so the
    // previous position is reported as the minimum. The new position is clamped into the range.
    const int previous = bar->value() < bar->minimum() ? bar->minimum() : bar->value();
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
    return previous;
}

int CProgressCtrl::GetPos() const
{
    auto* bar = qobject_cast<QProgressBar*>(m_hWnd.data());
    return bar ? bar->value() : 0;
}
