// The shared address pool end to end: a private PostgreSQL server, gangs and the front end as
// real processes on virtual units, each station with its own device directory. Checked in the
// programs' output, in `pool status` and `pool records`, and on each unit's flash.
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "support/gang_process.h"
#include "support/pg_server.h"
#include "support/session.h"
#include "support/unit_fixture.h"

namespace {

constexpr char FIRST[] = "0604:03:000100";
constexpr char LAST[] = "0604:03:000109";  // a range of 10
constexpr char STATION_PASSWORD[] = "s3cret-station";

// The rights a station's role needs, as the engineer's guide gives them.
constexpr char STATION_ROLE[] =
    "CREATE ROLE station LOGIN PASSWORD 's3cret-station';"
    "GRANT CONNECT ON DATABASE pool TO station;"
    "\\c pool\n"
    "GRANT USAGE ON SCHEMA pelmo4rix TO station;"
    "GRANT SELECT ON pelmo4rix.schema_version TO station;"
    "GRANT SELECT, UPDATE (next) ON pelmo4rix.ranges TO station;"
    "GRANT SELECT, INSERT, UPDATE ON pelmo4rix.addresses TO station;"
    "GRANT SELECT, INSERT ON pelmo4rix.records TO station;"
    "GRANT USAGE ON SEQUENCE pelmo4rix.reservations TO station;";

struct pool_line {
    std::string time, port, address, result, station;
    int error_code;
};

std::string address_text(int lap)
{
    char text[16];
    snprintf(text, sizeof text, "0604:03:%06x", lap);
    return text;
}

class pool_test : public unit_test {
protected:
    pg_server server;
    temp_dir cwd;
    std::string url;

    void SetUp() override
    {
        unit_test::SetUp();
        START_PG_SERVER(server);
        ASSERT_TRUE(server.sql("CREATE DATABASE pool")) << server.error;
        url = server.url("pool");
    }

    // `pelmo4rix ARGS` in cwd on the test's device directory; standard error in the output.
    run_result pelmo4rix(const std::vector<std::string>& args, int timeout_ms = 30000)
    {
        std::vector<std::string> argv = {program_path("pelmo4rix")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, cwd.path, "", false, timeout_ms);
    }

    void init_range(const std::string& first = FIRST, const std::string& last = LAST)
    {
        run_result r = pelmo4rix({"pool", "init", "--pool", url, "--first", first, "--last", last});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    // A field of `pool status --json`: its number, or its text for an address.
    std::string status(const std::string& key)
    {
        run_result r = run_program({program_path("pelmo4rix"), "pool", "status", "--pool", url, "--json"}, cwd.path, "",
                                   false, 30000, true);
        EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
        size_t at = r.output.find("\"" + key + "\":");
        if (at == std::string::npos)
            return "missing";
        at += key.size() + 3;
        std::string value = r.output.substr(at, r.output.find_first_of(",}", at) - at);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        return value;
    }

    std::vector<pool_line> records()
    {
        run_result r = run_program({program_path("pelmo4rix"), "pool", "records", "--pool", url}, cwd.path, "", false,
                                   30000, true);
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        std::istringstream in(r.output);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "time,port,address,image_version,image_checksum,result,error_code,attempts,seconds,station");
        std::vector<pool_line> lines;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string field; std::getline(fields, field, ',');)
                f.push_back(field);
            EXPECT_EQ(f.size(), 10u) << line;
            if (f.size() == 10)
                lines.push_back({f[0], f[1], f[2], f[5], f[9], std::stoi(f[6])});
        }
        return lines;
    }

    // A unit on `port` of the device directory `dir` whose programming takes about a second.
    vunit* plug(const std::string& dir, const std::string& port, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> options = {"--device-dir", dir, "--write-ms", "4"};
        options.insert(options.end(), extra.begin(), extra.end());
        return start_unit(options, port);
    }

    // Waits until `pool status` says `key` is `value`; a closed connection takes the server
    // a moment to notice.
    bool status_becomes(const std::string& key, const std::string& value)
    {
        for (int i = 0; i < 50; i++) {
            if (status(key) == value)
                return true;
            usleep(100000);
        }
        return false;
    }
};

std::string address_on(const std::vector<pool_line>& lines, const std::string& station, const std::string& port)
{
    for (const pool_line& l : lines)
        if (l.station == station && l.port == port && l.result == "good")
            return l.address;
    return "";
}

TEST_F(pool_test, TwoGangsAndAFlashDrawFromOneRange)
{
    init_range();
    ASSERT_TRUE(server.sql(STATION_ROLE)) << server.error;
    temp_dir dev_a, dev_b, cwd_a, cwd_b;
    const char* ports[4] = {"COM7", "COM8", "COM9", "COM10"};
    std::map<std::string, vunit*> units;  // station/port
    for (const char* port : ports) {
        units[std::string("A/") + port] = plug(dev_a.path, port);
        units[std::string("B/") + port] = plug(dev_b.path, port);
    }
    units["C/COM7"] = plug(dev.path, "COM7");
    gang_process a, b;
    a.start({"--pool", url, "--station", "A", "--units", "4"}, cwd_a.path, dev_a.path);
    // The second gang as the least-privileged role, over TCP with a password.
    b.start({"--pool", server.tcp_url("station", STATION_PASSWORD, "pool"), "--station", "B", "--units", "4"},
            cwd_b.path, dev_b.path);
    run_result flash = pelmo4rix({"--quiet", "flash", "--pool", url, "--station", "C"});
    EXPECT_EQ(flash.exit_code, 0) << flash.output;
    ASSERT_EQ(a.finish(), 0) << a.output;
    ASSERT_EQ(b.finish(), 0) << b.output;
    EXPECT_EQ(b.output.find(STATION_PASSWORD), std::string::npos) << "the password is never shown";

    std::vector<pool_line> lines = records();
    ASSERT_EQ(lines.size(), 9u);
    std::set<std::string> addresses;
    for (const pool_line& l : lines) {
        EXPECT_EQ(l.result, "good");
        EXPECT_TRUE(l.address >= FIRST && l.address <= LAST) << l.address;
        addresses.insert(l.address);
    }
    EXPECT_EQ(addresses.size(), 9u) << "every address distinct";
    for (const auto& [where, unit] : units) {
        std::string address = address_on(lines, where.substr(0, 1), where.substr(2));
        EXPECT_TRUE(holds_address(unit, address)) << where << " holds " << address;
    }
    for (auto [key, value] : {std::pair<const char*, const char*>{"good", "9"}, {"free", "1"}, {"in_progress", "0"},
                              {"in_doubt", "0"}, {"given_back", "0"}, {"first", FIRST}, {"last", LAST},
                              {"next", LAST}})
        EXPECT_EQ(status(key), value) << key;
}

TEST_F(pool_test, AFailedUnitsAddressGoesToTheNextUnitOfAnyStation)
{
    init_range();
    temp_dir dev_gang;
    plug(dev_gang.path, "COM7", {"--fault", "bad-crc"});
    gang_process gang;
    gang.start({"--pool", url, "--station", "G", "--units", "1", "--attempts", "1"}, cwd.path, dev_gang.path);
    ASSERT_EQ(gang.finish(), 28) << gang.output;
    EXPECT_NE(gang.output.find("COM7 " + address_text(0x100) + " failed error_code 20"), std::string::npos)
        << gang.output;
    EXPECT_EQ(status("given_back"), "1");
    EXPECT_EQ(status("free"), "10") << "an address given back is free again";

    vunit* next = plug(dev.path, "COM7");
    // A station name that a spreadsheet would run as a formula.
    run_result flash = pelmo4rix({"--quiet", "flash", "--pool", url, "--station", "@SUM(1)"});
    ASSERT_EQ(flash.exit_code, 0) << flash.output;
    EXPECT_TRUE(holds_address(next, address_text(0x100))) << "the address given back is taken first";
    std::vector<pool_line> lines = records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].result, "failed");
    EXPECT_EQ(lines[0].error_code, 20);
    EXPECT_EQ(lines[0].station, "G");
    EXPECT_EQ(lines[1].address, address_text(0x100));
    EXPECT_EQ(lines[1].station, "'@SUM(1)") << "written as text";
    EXPECT_EQ(status("next"), address_text(0x101));
}

TEST_F(pool_test, AKilledGangLeavesItsAddressInDoubtUntilReleased)
{
    init_range();
    temp_dir dev_gang;
    start_unit({"--device-dir", dev_gang.path, "--write-ms", "50"}, "COM7");  // about 13 s of writing
    gang_process gang;
    gang.start({"--pool", url, "--station", "G"}, cwd.path, dev_gang.path);
    ASSERT_TRUE(gang.wait_for("COM7 " + address_text(0x100) + " write")) << gang.output;
    EXPECT_EQ(status("in_progress"), "1");
    kill(gang.pid, SIGKILL);
    gang.finish();
    EXPECT_TRUE(status_becomes("in_doubt", "1"));
    EXPECT_EQ(status("in_progress"), "0");

    vunit* second = plug(dev.path, "COM7");
    ASSERT_EQ(pelmo4rix({"--quiet", "flash", "--pool", url}).exit_code, 0);
    EXPECT_TRUE(holds_address(second, address_text(0x101))) << "the address in doubt is not handed out";

    struct refusal {
        const char* address;
        const char* why;
    } refusals[] = {{"0604:03:000101", "it is good"}, {"0604:03:000105", "it was never handed out"}};
    for (const refusal& r : refusals) {
        run_result release = pelmo4rix({"pool", "release", "--pool", url, r.address});
        EXPECT_EQ(release.exit_code, 2) << release.output;
        EXPECT_NE(release.output.find(r.why), std::string::npos) << release.output;
    }
    run_result release = pelmo4rix({"pool", "release", "--pool", url, address_text(0x100)});
    ASSERT_EQ(release.exit_code, 0) << release.output;
    EXPECT_EQ(status("in_doubt"), "0");
    stop_unit(second);
    vunit* third = plug(dev.path, "COM7");
    ASSERT_EQ(pelmo4rix({"--quiet", "flash", "--pool", url}).exit_code, 0);
    EXPECT_TRUE(holds_address(third, address_text(0x100))) << "released, it is used again";
}

TEST_F(pool_test, TheServerAwayWhileUnitsAreProgrammed)
{
    init_range();
    temp_dir dev_gang;
    for (const char* port : {"COM7", "COM8"})
        start_unit({"--device-dir", dev_gang.path, "--write-ms", "16"}, port);  // about 4 s of writing
    gang_process gang;
    gang.start({"--pool", url, "--station", "G", "--units", "3"}, cwd.path, dev_gang.path);
    ASSERT_TRUE(gang.wait_for("COM7 0604:03:00010") && gang.wait_for("COM8 0604:03:00010") &&
                gang.wait_for(" write") && gang.wait_for(" write", 20000))
        << gang.output;
    ASSERT_TRUE(server.stop()) << server.error;
    vunit* late = plug(dev_gang.path, "COM9");  // plugged while the server is away
    ASSERT_TRUE(gang.wait_for("waiting for the pool server")) << gang.output;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); gang.count("until the pool server answers") < 2;)
        ASSERT_TRUE(gang.read_more(deadline)) << "both results go to the journal\n" << gang.output;
    EXPECT_EQ(gang.count(" good, attempts 1"), 2) << gang.output;
    const std::string journal = read_file(cwd / "pool-journal.txt");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << "both results flushed to the journal";
    gang.read_for(1500);
    EXPECT_EQ(gang.count("COM9 "), 0) << "no unit starts without a reservation\n" << gang.output;
    ASSERT_TRUE(server.start()) << server.error;
    ASSERT_EQ(gang.finish(), 0) << gang.output;
    EXPECT_NE(gang.output.find("answers again"), std::string::npos) << gang.output;

    std::vector<pool_line> lines = records();
    ASSERT_EQ(lines.size(), 3u) << gang.output;
    std::set<std::string> addresses;
    for (const pool_line& l : lines)
        addresses.insert(l.address);
    EXPECT_EQ(addresses, (std::set<std::string>{address_text(0x100), address_text(0x101), address_text(0x102)}));
    EXPECT_TRUE(holds_address(late, address_on(lines, "G", "COM9")));
    EXPECT_EQ(status("good"), "3");
    EXPECT_EQ(status("in_progress"), "0");
    EXPECT_EQ(read_file(cwd / "pool-journal.txt"), "") << "everything in the journal was sent";

    // A gang that died after sending, before it cleared its journal, sends it again: no harm.
    write_file(cwd / "pool-journal.txt", journal);
    gang_process again;
    again.start({"--pool", url, "--ports", "COM99"}, cwd.path, dev_gang.path);
    ASSERT_TRUE(again.wait_for("gang pool ")) << again.output;
    kill(again.pid, SIGINT);
    EXPECT_EQ(again.finish(), 0) << again.output;
    EXPECT_EQ(records().size(), 3u) << "nothing repeated";
    EXPECT_EQ(read_file(cwd / "pool-journal.txt"), "");
}

TEST_F(pool_test, TheRangeUsedUp)
{
    init_range(FIRST, FIRST);  // one address
    temp_dir dev_gang;
    plug(dev_gang.path, "COM7");
    plug(dev_gang.path, "COM8");
    gang_process gang;
    gang.start({"--pool", url, "--ports", "COM7,COM8"}, cwd.path, dev_gang.path);
    EXPECT_EQ(gang.finish(), 32) << gang.output;
    EXPECT_NE(gang.output.find("only 0 addresses left in the pool"), std::string::npos) << gang.output;
    EXPECT_NE(gang.output.find("has no address left: no more units"), std::string::npos) << gang.output;
    EXPECT_EQ(gang.count(" good, attempts 1"), 1) << "the unit in progress is finished\n" << gang.output;
    plug(dev.path, "COM7");
    run_result flash = pelmo4rix({"--quiet", "flash", "--pool", url});
    EXPECT_EQ(flash.exit_code, 32) << flash.output;
    EXPECT_EQ(status("next"), "null");
    EXPECT_EQ(status("free"), "0");
}

TEST_F(pool_test, WhatIsRefusedBeforeAnyUnit)
{
    ASSERT_TRUE(server.sql("CREATE DATABASE empty; CREATE ROLE station LOGIN PASSWORD 'right'")) << server.error;
    init_range();
    const std::string port = std::to_string(server.port);
    struct refusal {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {"a wrong password", {"--pool", server.tcp_url("station", "wrong", "pool")}, 33,
         "the pool server 127.0.0.1:" + port + "/pool refused the connection"},
        {"no server at that address", {"--pool", "postgresql://station:right@127.0.0.1:1/pool"}, 33,
         "the pool server 127.0.0.1:1/pool can't be reached"},
        {"a database without a pool", {"--pool", server.url("empty")}, 33, "no pool is set up there"},
        {"an address file and a pool", {"--pool", url, "--address-file", "info.ini"}, 2, "give --pool or "},
    };
    for (const refusal& c : cases)
        for (const char* program : {"gang", "flash"}) {
            std::vector<std::string> args = {program};
            if (std::string(program) == "flash")
                args = {"--port", "COM7", "flash"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = pelmo4rix(args);
            EXPECT_EQ(r.exit_code, c.exit_code) << c.name << " " << program << "\n" << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << " " << program << "\n" << r.output;
            EXPECT_EQ(r.output.find("wrong"), std::string::npos) << "no password shown\n" << r.output;
        }
    struct bad_setup {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } setups[] = {
        {"an overlapping range", {"--first", "0604:03:000109", "--last", "0604:03:000200"}, "overlaps"},
        {"a range across UAPs", {"--first", "0604:03:ffff00", "--last", "0604:04:000010"}, "only vary the LAP"},
        {"a range backwards", {"--first", "0604:05:000010", "--last", "0604:05:000001"}, "comes after"},
    };
    for (const bad_setup& s : setups) {
        std::vector<std::string> args = {"pool", "init", "--pool", url};
        args.insert(args.end(), s.args.begin(), s.args.end());
        run_result r = pelmo4rix(args);
        EXPECT_EQ(r.exit_code, 2) << s.name << "\n" << r.output;
        EXPECT_NE(r.output.find(s.message), std::string::npos) << s.name << "\n" << r.output;
    }
}

}  // namespace
