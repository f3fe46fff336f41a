#pragma once
// A mount namespace of the test's own, as root: folders of the system (/run, /var/lib) are
// covered by empty tmpfs mounts that only this process and the children it starts from here on
// see. The process goes back to the namespace it came from when the object goes, so the tests
// after it in the same process see the system as it is.
#include <string>

class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    // Why the namespace could not be made; empty when it was.
    const std::string& Failure() const { return m_failure; }
    // Covers the folder (made when missing) with an empty tmpfs; false with the reason in Failure.
    bool Cover(const std::string& folder);
    // Puts source in target's place (a file over a file, such as the user database); false with
    // the reason in Failure.
    bool Replace(const std::string& target, const std::string& source);

private:
    int m_original = -1;
    std::string m_failure;
};
