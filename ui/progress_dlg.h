#pragma once
// The progress dialog of one update: status line, progress bar, OK after success, Cancel.
// The update's calls arrive on its worker thread and are carried out on the user-interface thread.
#include "platform/controls.h"
#include "platform/dialog.h"
#include "ui/ui_post.h"

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class CFlashUpdate;

class CProgressDlg : public CDialog {
public:
    explicit CProgressDlg(CWnd* pParent = nullptr);
    ~CProgressDlg() override;

    // Before DoModal: the update this dialog releases at its first showing, cancels, and whose
    // worker it waits for.
    void Bind(CFlashUpdate* update);
    // After DoModal, before the worker is joined: questions still open are answered No and
    // nothing more posted by the worker is carried out.
    void ReleaseWorker();

    // Worker thread: the update's lines, percentages, OK and questions, shown while it is not
    // cancelled. Lines and questions come as shown text, in the user's language.
    void ShowStatus(const std::string& shown, bool normal);
    void SetPercent(int percent);
    void EnableOk();
    [[nodiscard]] bool AskYesNo(const std::string& shown);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    const MessageMap& GetMessageMap() const override;
    void OnShowWindow(BOOL bShow, UINT nStatus);

private:
    struct Question {
        bool answered = false;
        bool yes = false;
    };

    [[nodiscard]] bool Running() const;
    void ApplyStatus(const std::string& text, bool normal);
    void ApplyPercentSoon();
    void ApplyLatestPercent();
    void ApplyEnableOk();
    void PutQuestion(const std::string& text, const std::shared_ptr<Question>& question);
    void AnswerQuestion(const std::shared_ptr<Question>& question, bool yes);
    void CloseQuestions();

    BOOL m_signalOnShow = FALSE;
    QColor m_normalColor;
    CFlashUpdate* m_pUpdate = nullptr;
    CProgressCtrl m_progress;
    std::string m_status;
    // Cancel is closing the dialog: a close command that arrives while it waits is not taken.
    bool m_closing = false;

    // Percentages arrive far faster than a screen shows them: the bar takes the latest one at
    // most once a frame, and always before a later line or OK.
    std::atomic<int> m_latestPercent{0};
    std::atomic<bool> m_percentPending{false};
    QTimer m_percentTimer;
    QElapsedTimer m_sincePercent;

    UiPost m_post;
    std::mutex m_questionMutex;
    std::condition_variable m_questionAnswered;
    std::shared_ptr<Question> m_pendingQuestion;
    bool m_questionsClosed = false;
};
