#pragma once
// Records every line and percentage each progress dialog shows, from its first showing on.
#include <QObject>
#include <QString>
#include <initializer_list>
#include <vector>

class ProgressRecorder : public QObject {
    Q_OBJECT
public:
    struct Line {
        QString text;
        bool error; // shown on red
    };
    struct Run {
        std::vector<Line> lines;
        std::vector<int> percents;
    };

    ProgressRecorder();
    ~ProgressRecorder() override;

    const std::vector<Run>& Runs() const { return m_runs; }
    // Whether the run showed these lines in this order (others may stand between them).
    bool InOrder(std::size_t run, std::initializer_list<const char*> lines) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<Run> m_runs;
};
