#pragma once
// A dialog's message map: a table that routes notifications to its On-handlers.
//   const MessageMap& CMyDlg::GetMessageMap() const {
//       static constexpr AFX_MSGMAP_ENTRY kEntries[] = {MapBnClicked<&CMyDlg::OnBrowse>(IDC_BROWSE), ...};
//       return kEntries;
//   }
#include "platform/afx_types.h"

#include <span>

class CDialog;

using AFX_PMSG = void (*)(CDialog* self, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode; // notification code of WM_COMMAND
    UINT nID;   // control id of WM_COMMAND
    AFX_PMSG pfn;
};

using MessageMap = std::span<const AFX_MSGMAP_ENTRY>;

namespace afx_detail {
template <class F>
struct HandlerOf;
template <class T, class R, class... A>
struct HandlerOf<R (T::*)(A...)> {
    using Class = T;
};
template <auto F>
typename HandlerOf<decltype(F)>::Class* Self(CDialog* self)
{
    return static_cast<typename HandlerOf<decltype(F)>::Class*>(self);
}
} // namespace afx_detail

// void OnX()
template <auto F>
constexpr AFX_MSGMAP_ENTRY MapBnClicked(UINT id)
{
    return {WM_COMMAND, BN_CLICKED, id, [](CDialog* self, WPARAM, LPARAM) { (afx_detail::Self<F>(self)->*F)(); }};
}

// void OnX()
template <auto F>
constexpr AFX_MSGMAP_ENTRY MapEnChange(UINT id)
{
    return {WM_COMMAND, EN_CHANGE, id, [](CDialog* self, WPARAM, LPARAM) { (afx_detail::Self<F>(self)->*F)(); }};
}

// void OnShowWindow(BOOL bShow, UINT nStatus)
template <auto F>
constexpr AFX_MSGMAP_ENTRY MapShowWindow()
{
    return {WM_SHOWWINDOW, 0, 0, [](CDialog* self, WPARAM wParam, LPARAM lParam) {
                (afx_detail::Self<F>(self)->*F)(static_cast<BOOL>(wParam), static_cast<UINT>(lParam));
            }};
}

// void OnClose()
template <auto F>
constexpr AFX_MSGMAP_ENTRY MapClose()
{
    return {WM_CLOSE, 0, 0, [](CDialog* self, WPARAM, LPARAM) { (afx_detail::Self<F>(self)->*F)(); }};
}

// void OnSysCommand(UINT nID, LPARAM lParam)
template <auto F>
constexpr AFX_MSGMAP_ENTRY MapSysCommand()
{
    return {WM_SYSCOMMAND, 0, 0, [](CDialog* self, WPARAM wParam, LPARAM lParam) {
                (afx_detail::Self<F>(self)->*F)(static_cast<UINT>(wParam), lParam);
            }};
}
