// The program's utility object: settings file path, product texts and the operating-system
// services the windows ask for. One instance, created by the main window's FormCreate and
// reachable through `GlobalObject()` for the program's lifetime. Main thread only.
#pragma once

#include "platform/SysUtils.h"

#include <string>

class TGlobalObject : public TObject {
public:
    const std::string& IniFileName() const { return FIniFileName; }
    const std::string& ProductTitle() const { return FProductTitle; }
    const std::string& VersionText() const { return FVersionText; }
    const std::string& ProductPageUrl() const { return FProductPageUrl; }

    // Each setter ignores a value that cannot be meant: a settings path of 3 characters or
    // fewer, an empty title, version text or address.
    void SetIniFileName(const std::string& value);
    void SetProductTitle(const std::string& value);
    void SetVersionText(const std::string& value);
    void SetProductPageUrl(const std::string& value);

    std::string GetUserLoginName() const;
    // Folder by the shell's special-folder number, with a trailing "/" ("" when unknown).
    std::string GetSpecialFolder(int csidl) const;
    // The program's version as " major.minor" + release + build + " " (see FileVersionText).
    std::string GetFileVersionText() const;
    bool IsFolderWritable(const std::string& folder) const;
    std::string RightText(const std::string& text, int count) const;

private:
    std::string FIniFileName;
    std::string FProductTitle;
    std::string FVersionText;
    std::string FProductPageUrl;
};

// Version text from the four version words: " " + major + "." + minor + release + build + " ",
// decimal, with no separator after the minor number (1.1.0.1 gives " 1.101 ").
std::string FileVersionText(unsigned major, unsigned minor, unsigned release, unsigned build);

// "scheme://host/" of a web address (the site of the product page); "" when it has no host.
std::string SiteAddress(const std::string& url);

// The default output folder of start-up and of the Open button.
std::string DefaultOutputFolder();
// The default output folder of the output file naming.
std::string DefaultConverterFolder();
// The per-user output folder used when the chosen one cannot be written.
std::string UserOutputFolder();

// Settings file: section and keys.
inline constexpr const char* kSettingsSection = "settings";
inline constexpr const char* kKeyOutputDir = "OutPutDir";
inline constexpr const char* kKeyOutputFormatIndex = "outputformatindex";
inline constexpr const char* kKeyFrameSizeIndex = "framesizeindex";
inline constexpr const char* kKeyFitMode = "fitmode";
// The frame size the user chose last, by its entry ("Auto - Original"); it goes before
// "framesizeindex" when the list holds it.
inline constexpr const char* kKeyFrameSize = "framesize";
// The look the font controls had when the user last changed one: font family, size in
// points, style bits (1 bold, 2 italic, 4 underline, 8 strike-out), font and background
// colours as "#rrggbb".
inline constexpr const char* kKeyFontName = "fontname";
inline constexpr const char* kKeyFontSize = "fontsize";
inline constexpr const char* kKeyFontStyle = "fontstyle";
inline constexpr const char* kKeyFontColor = "fontcolor";
inline constexpr const char* kKeyBackColor = "backcolor";
// The main window's size, place and maximised state when it closed last (Qt's saved geometry
// in hexadecimal).
inline constexpr const char* kKeyWindowGeometry = "windowgeometry";

// The instance the main window created; nullptr before that.
TGlobalObject* GlobalObject();
void SetGlobalObject(TGlobalObject* object);
