// What the protected DACL of the update's folders and of the new executable
// grants, read from its SDDL text. Wine's wineserver keeps no DACL a program
// sets (GetSecurityInfo answers one made from the Unix mode), so the rules
// are checked here, on the text the Windows build hands to
// ConvertStringSecurityDescriptorToSecurityDescriptorW.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/protectedAcl.h"

namespace qp::platform {
namespace {

// Access bits (winnt.h).
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kWriteEa = 0x10, kExecute = 0x20,
                        kDeleteChild = 0x40, kWriteAttributes = 0x100, kDelete = 0x10000, kWriteDac = 0x40000,
                        kWriteOwner = 0x80000, kGenericAll = 0x10000000, kGenericWrite = 0x40000000;
constexpr std::uint32_t kAnyChange = kWriteData | kAppendData | kWriteEa | kDeleteChild | kWriteAttributes | kDelete |
                                     kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;

struct Ace {
    std::string type;   // "A" allow, "D" deny, ...
    std::string flags;  // "OICI", "ID", ...
    std::uint32_t rights = 0;
    std::string sid;
};

struct Dacl {
    std::string flags;  // "P", "AI", ...
    std::vector<Ace> aces;
};

// The rights field: a hex number or two-letter codes, as Windows reads it.
std::uint32_t parse_rights(const std::string& text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    static const std::map<std::string, std::uint32_t> codes = {
        {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"FA", kFileAllAccess},
        {"FR", 0x120089},   {"FW", 0x120116},   {"FX", 0x1200A0},   {"SD", kDelete},    {"RC", 0x20000},
        {"WD", kWriteDac},  {"WO", kWriteOwner}, {"CC", 0x1},       {"DC", 0x2},        {"LC", 0x4},
        {"SW", 0x8},        {"RP", 0x10},       {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},
        {"CR", 0x100},
    };
    if (text.size() % 2) throw std::invalid_argument("rights: " + text);
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) mask |= codes.at(text.substr(i, 2));
    return mask;
}

// "D:<flags>(<ace>)(<ace>)..." with each ace "type;flags;rights;object;inherited object;sid".
Dacl parse_dacl(const std::string& sddl) {
    if (sddl.rfind("D:", 0) != 0) throw std::invalid_argument("no DACL: " + sddl);
    Dacl d;
    std::size_t at = 2;
    while (at < sddl.size() && sddl[at] != '(') d.flags += sddl[at++];
    while (at < sddl.size()) {
        if (sddl[at] != '(') throw std::invalid_argument("text between entries: " + sddl.substr(at));
        const std::size_t end = sddl.find(')', at);
        if (end == std::string::npos) throw std::invalid_argument("unclosed entry: " + sddl.substr(at));
        std::vector<std::string> fields(1);
        for (char c : sddl.substr(at + 1, end - at - 1)) {
            if (c == ';') fields.emplace_back();
            else fields.back() += c;
        }
        if (fields.size() != 6) throw std::invalid_argument("entry without six fields: " + sddl.substr(at, end - at + 1));
        d.aces.push_back({fields[0], fields[1], parse_rights(fields[2]), fields[5]});
        at = end + 1;
    }
    return d;
}

const char* const USER = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(ProtectedAcl, OnlySystemAndAdministratorsMayChangeUsersReadAndRun) {
    for (const bool inherit : {false, true}) {
        SCOPED_TRACE(inherit ? "folder (inherited by what is made inside)" : "file");
        const std::string sddl = protected_sddl(USER, inherit);
        const Dacl d = parse_dacl(sddl);
        EXPECT_EQ(d.flags, "P") << sddl << ": the parent's entries must not flow in";
        std::map<std::string, std::uint32_t> allowed;
        for (const Ace& a : d.aces) {
            EXPECT_EQ(a.type, "A") << sddl;
            EXPECT_EQ(a.flags, inherit ? "OICI" : "") << sddl;
            allowed[a.sid] |= a.rights;
        }
        ASSERT_EQ(allowed.size(), 4u) << sddl << ": SYSTEM, Administrators, the user and Users, nobody else";
        for (const char* admin : {"SY", "BA"}) {
            SCOPED_TRACE(admin);
            EXPECT_EQ(allowed[admin] & kFileAllAccess, kFileAllAccess);
        }
        // The user who updated, and every user of the machine (the logon
        // task starts the executable for whoever logs on): read and run only.
        for (const char* reader : {USER, "BU"}) {
            SCOPED_TRACE(reader);
            const std::uint32_t r = allowed[reader];
            EXPECT_EQ(r & kAnyChange, 0u) << std::hex << r << ": may change nothing";
            EXPECT_EQ(r & (kReadData | kExecute), kReadData | kExecute) << std::hex << r;
        }
    }
}

// The user's SID comes from the token, but the text is put into SDDL as is:
// anything that is not a SID is refused rather than allowed to add entries.
TEST(ProtectedAcl, RefusesWhatIsNotASid) {
    for (const char* bad : {"", "WD", "S-1-", "S-1-5-", "S-1-5--1", "S-1-5-21-1)(A;;FA;;;WD", "S-1-5-21 1", "s-1-5-18"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(protected_sddl(bad, false), std::invalid_argument);
    }
    EXPECT_NO_THROW(protected_sddl("S-1-5-18", true));
}

// The reader itself sees what a wrong DACL would grant, so the checks above
// can fail.
TEST(ProtectedAcl, TheReaderSeesWhatADaclGrants) {
    const Dacl d = parse_dacl("D:AI(A;OICI;FA;;;SY)(A;;FRFX;;;WD)(A;ID;FW;;;BU)(D;;0x10000;;;AU)");
    EXPECT_EQ(d.flags, "AI");
    ASSERT_EQ(d.aces.size(), 4u);
    EXPECT_EQ(d.aces[1].rights & kAnyChange, 0u);
    EXPECT_NE(d.aces[2].rights & kWriteData, 0u);
    EXPECT_EQ(d.aces[2].flags, "ID");
    EXPECT_EQ(d.aces[3].type, "D");
    EXPECT_EQ(d.aces[3].rights, kDelete);
    EXPECT_THROW(parse_dacl("D:P(A;;FA;;SY)"), std::invalid_argument);
}

}  // namespace
}  // namespace qp::platform
