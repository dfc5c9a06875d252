// The small files the install keeps, byte for byte as an earlier version
// (1.0, before do, undo and tidy became one step per kind) wrote them: a run
// must still read them and act on them. The journal's entries, at times kT + n seconds:
//   Orbelin.exe (replacing, 5 bytes, n = 1), data\ (merged) with shared.txt
//   (replacing, 8 bytes, n = 2) and lang\ (new) holding fr.txt (7 bytes,
//   n = 3), plugins\ (new) holding x\y.txt (1 byte, n = 4), lib\ (swapped)
//   holding x.dll (replacing, n = 5), sub\y.dll (replacing, n = 6) and
//   sub\z.dll (new, n = 7), all 3 bytes, and the new manifest (5 bytes, n = 8),
//   swapped in last.
#pragma once

namespace testsupport {

constexpr unsigned long long kT = 133800000000000000ull;
constexpr unsigned long long kSecond = 10000000ull;

// The journal of an install interrupted at any point.
inline constexpr char kEarlierJournal[] =
    "obupdate-journal 3\n"
    "backup\told\n"
    "copies\t\n"
    "file\t1\t5\t133800000010000000\t133800000010000000\tOrbelin.exe\n"
    "merge\t0\t0\t0\t0\tdata\n"
    "file\t1\t8\t133800000020000000\t133800000020000000\tdata\\shared.txt\n"
    "folder\t0\t0\t0\t0\tdata\\lang\n"
    "inner-file\t0\t7\t133800000030000000\t133800000030000000\tdata\\lang\\fr.txt\n"
    "folder\t0\t0\t0\t0\tplugins\n"
    "inner-folder\t0\t0\t0\t0\tplugins\\x\n"
    "inner-file\t0\t1\t133800000040000000\t133800000040000000\tplugins\\x\\y.txt\n"
    "swap\t0\t0\t0\t0\tlib\n"
    "file\t1\t3\t133800000050000000\t133800000050000000\tlib\\x.dll\n"
    "merge\t0\t0\t0\t0\tlib\\sub\n"
    "file\t1\t3\t133800000060000000\t133800000060000000\tlib\\sub\\y.dll\n"
    "file\t0\t3\t133800000070000000\t133800000070000000\tlib\\sub\\z.dll\n"
    "file\t0\t5\t133800000080000000\t133800000080000000\tinstalled_upd.xml.new\n"
    "manifest\t1\t5\t133800000080000000\t133800000080000000\t\n"
    "end\t15\n"
    "checksum\t90280c2b85ee099d\n";

// A journal across volumes, into a linked folder.
inline constexpr char kEarlierJournalWithCopies[] =
    "obupdate-journal 3\n"
    "backup\told.2\n"
    "copies\tnew\n"
    "linked\t0\t0\t0\t0\tmedia\n"
    "file\t1\t9\t133800000000000001\t133800000000000003\tmedia\\a.bin\n"
    "end\t2\n"
    "checksum\tc46aea1e9ef5821f\n";

// The commit mark.
inline constexpr char kEarlierCommitMark[] =
    "obupdate-committed\n"
    "checksum\t572fe0ec8cef8a76\n";

// The staging mark of an interrupted plan: Orbelin.exe and data\shared.txt, as in the journal.
inline constexpr char kEarlierPlanMark[] =
    "obupdate-mark 1\n"
    "plan\n"
    "5\t133800000010000000\tOrbelin.exe\n"
    "0\t0\tdata\\\n"
    "8\t133800000020000000\tdata\\shared.txt\n"
    "checksum\t94d3de49aee43feb\n";

// The staging mark of a staging folder as it was found: Orbelin.exe, and readme.txt (6 bytes, n = 9).
inline constexpr char kEarlierFoundMark[] =
    "obupdate-mark 1\n"
    "found\n"
    "5\t133800000010000000\tOrbelin.exe\n"
    "6\t133800000090000000\treadme.txt\n"
    "checksum\t5edd4b78aef496d6\n";

}  // namespace testsupport
