/*
 * Keeps a pointer to the installed resource set and answers each look-up by a linear search for
 * the first entry with that id. Before any set is installed, or for an unknown id, each look-up
 * returns an empty result.
 */
#include "platform/resources.h"

#include "i18n/i18n.h"

namespace {
const ResourceSet* g_resources = nullptr;
}

void AfxSetResourceHandle(const ResourceSet* resources)
{
    g_resources = resources;
}

const DlgTemplate* AfxFindTemplate(UINT id)
{
    if (g_resources)
        for (const DlgTemplate& t : g_resources->dialogs)
            if (t.id == id)
                return &t;
    return nullptr;
}

std::string AfxLoadString(UINT id)
{
    if (g_resources)
        for (const StringResource& s : g_resources->strings)
            if (s.id == id)
                return Translate(s.text);
    return {};
}

QIcon AfxLoadIcon(UINT id)
{
    if (g_resources)
        for (const IconResource& i : g_resources->icons) {
            if (i.id != id)
                continue;
            QIcon icon;
            // Each listed file adds one size; an entry with no files still returns its (empty)
            // icon.
            for (const char* file : i.files)
                icon.addFile(QString::fromUtf8(file));
            return icon;
        }
    return {};
}
