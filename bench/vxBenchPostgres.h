// PostgreSQL as a benchmark's peer: a throw-away cluster of its own.
#pragma once
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vxosSocket.h"

namespace vxbench {

// A throw-away cluster in a temporary folder on a free loopback port, run
// as the "postgres" user when the bench runs as root; stopped and removed
// at the end. Needs the server programs of the Debian package only (no
// libpq).
class TPgCluster {
 public:
  ~TPgCluster() {
    if (started_) Run(bin_ + "pg_ctl -D " + dir_ + "/data -m fast -w stop");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Empty when it runs; else why not. `options` are further server options
  // ("-c name=value ...").
  std::string Start(const std::string& options = "-c fsync=on -c synchronous_commit=on") {
    char folder[] = "/tmp/vxbench_pg_XXXXXX";
    if (!mkdtemp(folder)) return "no temporary folder";
    dir_ = folder;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (!pw) return "running as root and there is no postgres user";
      if (chown(folder, pw->pw_uid, pw->pw_gid) != 0) return "the folder cannot be given to postgres";
      as_ = "runuser -u postgres -- ";
    }
    if (!std::filesystem::exists(bin_ + "initdb")) return bin_ + "initdb not found";
    port_ = FreePort();
    if (Run(bin_ + "initdb -D " + dir_ + "/data -A trust -U bench --no-sync") != 0) return "initdb failed";
    const std::string all =
        "-p " + std::to_string(port_) + " -k " + dir_ + " -c listen_addresses=127.0.0.1 " + options;
    if (Run(bin_ + "pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -t 30 -o '" + all + "' start") != 0)
      return "pg_ctl start failed (see its log)";
    started_ = true;
    return "";
  }
  std::string Conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=bench";
  }
  int Port() const { return port_; }
  // The postmaster's process (0 when it does not run).
  pid_t PostmasterPid() const {
    std::ifstream in(dir_ + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  // After the postmaster was stopped by other means: nothing left to stop.
  void Stopped() { started_ = false; }

 private:
  int Run(const std::string& command) const {
    return std::system(("cd /tmp && " + as_ + command + " >/dev/null 2>&1").c_str());
  }
  static int FreePort() {
    vxos::TSocket s = vxos::ListenOn(vxos::MakeAddress("127.0.0.1", 0), 1);
    sockaddr_in a{};
    vxos::LocalAddressOf(s, a);
    vxos::CloseSocket(s);
    return ntohs(a.sin_port);
  }

  const std::string bin_ = "/usr/lib/postgresql/15/bin/";
  std::string dir_, as_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace vxbench
