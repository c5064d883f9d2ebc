// tend_daemon.h - the supervising daemon and the supervision of one tag
// inside it.
//
// One daemon per state directory supervises every tag of that directory.
// Per tag it forks a keeper that makes itself the child subreaper and runs
// the command: every process descended from the command, daemonized or not,
// ends up below the keeper, so the keeper runs out of children exactly when
// the tree is gone, and exits then.  The daemon takes the keeper's exit from
// its signalfd, runs the action and restarts the command.  While the action
// runs, the next keeper is forked and set up already and waits for the word
// to start the command, so that a restart costs no fork.  Keepers and
// actions are the daemon's own children, never part of any tree; a keeper
// dies with the daemon (its tree runs on, unwatched).
#ifndef TEND_DAEMON_H
#define TEND_DAEMON_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tend.h"
#include "tend_core.h"

namespace tend {

class Daemon;

// The supervision of one tag: its tree, the action after the tree's death,
// the restarts, and the stops and kills that wait for the tree to die.
class TagSupervisor {
  public:
    TagSupervisor(Daemon &daemon, Options options);
    ~TagSupervisor();
    TagSupervisor(const TagSupervisor &) = delete;
    TagSupervisor &operator=(const TagSupervisor &) = delete;

    const std::string &tag() const { return o_.tag; }
    const Options &options() const { return o_; }
    const Tree &tree() const { return tree_; }
    pid_t action() const { return action_; }

    // Forks the keeper, which runs the command.  Returns 0, or an errno
    // (with *exec_failed set when the command itself could not be executed).
    int start_tree(bool *exec_failed);

    // Each of these may forget the tag, which destroys this object: nothing
    // may touch it after they return.
    void on_tree_death(int status);
    void on_action_exit(int status);
    // A request of a client (fields after the verb and the tag); answers on
    // fd, now or once the wait is over.
    void on_request(int fd, const std::string &verb, const std::vector<std::string> &args);

    // Timers: the re-scan of waiting stops and kills and their deadlines.
    Clock::time_point next_wake() const;
    void on_timers();

    // Sends SIGKILL to every process of the tree (the daemon is ending with
    // its state directory gone); returns how many are still alive.
    std::size_t kill_tree();
    // Leaves the tree running unwatched: the keeper goes, so its processes
    // fall to the system's reaper.
    void drop_keeper();
    // Answers the waiting clients (they are answered once, here or at the
    // end of their wait) and hands back their descriptors with the word.
    std::vector<std::pair<int, std::string>> take_waiters(const char *word);

  private:
    // A stop or kill waiting for the tree to die; until then its signal
    // goes on to every process that turns up in the tree.
    struct Waiter {
        int fd;
        Clock::time_point deadline;
        Sweep sweep;
    };

    // A keeper forked ahead of a restart: it waits on its note socket for
    // one byte before it starts the command, and exits when the socket
    // closes instead.
    struct Standby {
        pid_t keeper = -1;
        int note = -1;
    };

    // Forks a keeper on a socketpair; the daemon's end of the note socket
    // goes to *note.  A standby keeper waits for the word first.
    int fork_keeper(bool standby, pid_t *keeper, int *note);
    [[noreturn]] void keeper_main(int note, pid_t daemon, bool standby);
    void prepare_standby();
    void discard_standby();
    using LogLine = std::function<void()>;
    bool run_action(const LogLine &log_before);
    // The starting client's environment, for execvp in a child.
    std::vector<char *> client_environment();
    void restart_or_forget(const LogLine &log_before);
    void end_wait(const Waiter &w, const char *word);
    void write_record();

    Daemon &daemon_;
    Options o_;
    RestartWindow window_;
    Tree tree_;
    pid_t action_ = -1;
    Standby standby_;
    bool stopping_ = false;
    long restarts_ = 0;
    std::vector<Waiter> waiters_;
    Clock::time_point next_sweep_;
};

class Daemon {
  public:
    explicit Daemon(StateDir &dir) : dir_(dir) {}

    // Sets up, starts the first tag (the start request `first`), reports
    // the start's reply on `report` and supervises.
    [[noreturn]] void run(int report, const std::string &first);

    // Forgets a tag: its waiting clients get waiter_answer, fd (when given)
    // gets fd_answer, and the object goes.  When it was the last tag and no
    // client is about, the daemon ends: its files go before any answer, so
    // whoever gets one finds the directory as the daemon left it.
    void forget(TagSupervisor &t, const char *why, const char *waiter_answer, int fd = -1,
                const char *fd_answer = nullptr);
    void answer(int fd, const std::string &word);
    const StateDir &dir() const { return dir_; }

  private:
    [[noreturn]] void start_failed(int report, const std::string &reply);
    std::string start_tag(const std::vector<std::string> &fields, uid_t peer);
    [[noreturn]] void loop();
    void on_signals();
    void on_accept();
    void accept_one(int fd);
    void on_client(int fd);
    void on_request(int fd, const std::string &request, uid_t peer);
    void on_start(int fd, const std::vector<std::string> &fields, uid_t peer);
    void on_directory();
    int next_timeout_ms() const;
    bool release_files();
    [[noreturn]] void finish(const char *why);
    [[noreturn]] void end_unwatched(const char *why);

    StateDir &dir_;
    int epoll_ = -1;
    int signals_ = -1;
    int listen_ = -1;
    int watch_ = -1;  // inotify on the state directory
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    std::map<std::string, std::unique_ptr<TagSupervisor>> tags_;
    // A client: what it sent so far, and its user.
    struct Client {
        std::string request;
        uid_t uid = 0;
    };
    std::map<int, Client> clients_;
};

}  // namespace tend

#endif  // TEND_DAEMON_H
