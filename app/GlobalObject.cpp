/*
 * Implements the program-wide TGlobalObject, reached through GlobalObject() once SetGlobalObject
 * has stored it, with guarded setters and methods that pass straight through to the platform
 * layer. Free helpers build version text from the build's version macros, cut a web address down
 * to its site and place the default output folders under $HOME.
 */
#include "app/GlobalObject.h"

#include "platform/OSServices.h"

#ifndef VELLORAN_VERSION_MAJOR
#error "the build passes the project version as VELLORAN_VERSION_MAJOR/MINOR/PATCH/TWEAK"
#endif

namespace {
// Stays nullptr until SetGlobalObject stores a pointer; nothing here owns or deletes the instance.
TGlobalObject* g_global_object = nullptr;

// $HOME stands in for the user's profile folder.
std::string HomeFolder() {
    return GetEnvironmentVariable("HOME");
}
}  // namespace

void TGlobalObject::SetIniFileName(const std::string& value) {
    // A value of 3 characters or fewer leaves the previous path in place, so an empty or very
    // short string never replaces it.
    if (value.size() > 3) FIniFileName = value;
}

void TGlobalObject::SetProductTitle(const std::string& value) {
    if (!value.empty()) FProductTitle = value;
}

void TGlobalObject::SetVersionText(const std::string& value) {
    if (!value.empty()) FVersionText = value;
}

void TGlobalObject::SetProductPageUrl(const std::string& value) {
    if (!value.empty()) FProductPageUrl = value;
}

std::string TGlobalObject::GetUserLoginName() const {
    return ::GetUserLoginName();
}

std::string TGlobalObject::GetSpecialFolder(int csidl) const {
    return ::GetSpecialFolder(csidl);
}

std::string TGlobalObject::GetFileVersionText() const {
    return FileVersionText(VELLORAN_VERSION_MAJOR, VELLORAN_VERSION_MINOR, VELLORAN_VERSION_PATCH,
                           VELLORAN_VERSION_TWEAK);
}

bool TGlobalObject::IsFolderWritable(const std::string& folder) const {
    return ::IsFolderWritable(folder);
}

std::string TGlobalObject::RightText(const std::string& text, int count) const {
    return ::RightText(text, count);
}

std::string FileVersionText(unsigned major, unsigned minor, unsigned release, unsigned build) {
    return " " + std::to_string(major) + "." + std::to_string(minor) + std::to_string(release) +
           std::to_string(build) + " ";
}

std::string SiteAddress(const std::string& url) {
    const size_t scheme = url.find("://");
    // A "://" at position 0 has no scheme before it, so there is no site.
    if (scheme == std::string::npos || scheme == 0) return {};
    const size_t host_end = url.find_first_of("/?#", scheme + 3);
    // A "/" right after "://", or nothing after it, means there is no host; when no "/", "?" or
    // "#" follows the host, host_end is npos and substr keeps the whole address before the "/" is
    // added.
    if (host_end == scheme + 3 || scheme + 3 == url.size()) return {};
    return url.substr(0, host_end) + "/";
}

std::string DefaultOutputFolder() {
    return HomeFolder() + "/velloran";
}

std::string DefaultConverterFolder() {
    return HomeFolder() + "/videoconverter";
}

std::string UserOutputFolder() {
    return HomeFolder() + "/velloranfree";
}

TGlobalObject* GlobalObject() {
    return g_global_object;
}

void SetGlobalObject(TGlobalObject* object) {
    g_global_object = object;
}
