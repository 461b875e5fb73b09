// The save dialog and its question whether to replace a file that exists.
// GTK's own question names the file and its folder whole, and a long name
// makes it wider than the screen; on GTK the dialog asks its own question,
// in GTK's words, with the names shortened in their middle where they are
// long.

#include "SaveDialog.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>

#ifdef __WXGTK__
#include <glib-object.h>
#include <glib.h>

#include "NameOnScreen.h"
#endif

namespace
{

#ifdef __WXGTK__

// The answers a handler of GTK's file chooser signal "confirm-overwrite"
// returns (GtkFileChooserConfirmation).
enum ChooserConfirmation : gint
{
    CHOOSER_ACCEPT_FILENAME = 1, // take the file: the person has agreed
    CHOOSER_SELECT_AGAIN = 2,    // keep the dialog open for another choice
};

const char* const GTK_DOMAIN = "gtk30";
const char* const QUESTION_FORMAT = "A file named “%s” already exists.  Do you want to replace it?";
const char* const DETAIL_FORMAT = "The file already exists in “%s”.  Replacing it will overwrite its contents.";
const char* const REPLACE_LABEL = "_Replace";
const char* const CANCEL_LABEL = "_Cancel";
// The widest a name is shown in the question, in pixels of the bold text.
const int QUESTION_NAME_WIDTH = 360;

// GTK's text in the language GTK speaks to the person.
wxString GtkText(const char* text)
{
    return wxString::FromUTF8(g_dgettext(GTK_DOMAIN, text));
}

// GTK marks a button's access key with "_", the toolkit here with "&".
wxString ButtonLabel(const char* gtkLabel)
{
    wxString label = GtkText(gtkLabel);
    label.Replace("&", "&&");
    label.Replace("_", "&", false);
    return label;
}

// The question's first sentence is bold.
wxString ShownName(const wxString& name)
{
    return NameWithin(name, wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold(), QUESTION_NAME_WIDTH);
}

gint OnConfirmOverwrite(GObject*, gpointer data)
{
    wxFileDialog* dialog = static_cast<wxFileDialog*>(data);
    const wxFileName path(dialog->GetPath());
    const wxArrayString folders = path.GetDirs();
    const wxString folder = folders.empty() ? wxString(wxFILE_SEP_PATH) : folders.Last();

    wxMessageDialog question(dialog,
                             wxString::Format(GtkText(QUESTION_FORMAT), ShownName(path.GetFullName())),
                             wxEmptyString, wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION);
    question.SetExtendedMessage(wxString::Format(GtkText(DETAIL_FORMAT), ShownName(folder)));
    question.SetYesNoLabels(ButtonLabel(REPLACE_LABEL), ButtonLabel(CANCEL_LABEL));
    return question.ShowModal() == wxID_YES ? CHOOSER_ACCEPT_FILENAME : CHOOSER_SELECT_AGAIN;
}

// The question goes to the dialog's own handler when the dialog is GTK's file
// chooser; otherwise the toolkit asks its own.
void AskOwnReplaceQuestion(wxFileDialog& dialog)
{
    gpointer widget = dialog.GetHandle();
    const GType chooser = g_type_from_name("GtkFileChooser");
    if (widget && chooser && G_TYPE_CHECK_INSTANCE_TYPE(widget, chooser))
        g_signal_connect(widget, "confirm-overwrite", G_CALLBACK(OnConfirmOverwrite), &dialog);
}

#else

void AskOwnReplaceQuestion(wxFileDialog&) {}

#endif

} // namespace

wxString AskWhereToSave(const wxString& title, const wxString& proposedName)
{
    wxFileDialog dialog(nullptr, title, wxEmptyString, proposedName, wxEmptyString, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    AskOwnReplaceQuestion(dialog);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}
