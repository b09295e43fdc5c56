"""Network namespaces on one machine, joined by a bridge in a namespace of
their own: the cluster test's machines. Nothing reaches the host's network.
Partitions are nftables rules inside a machine's namespace.

Every namespace is named kvlc-<pid>-<machine>, so that a run that died
without cleaning up (killed by a timeout) is found and removed by the next."""

import os
import signal
import subprocess

PREFIX = "kvlc-"
SUBNET = "10.77.0"


def run(*args, check=True, timeout=30, **kw):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True, **kw)


def namespaces():
    out = run("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def remove_namespace(name):
    """Ends every process in it, then deletes it."""
    for _ in range(3):
        pids = run("ip", "netns", "pids", name, check=False).stdout.split()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["sleep", "0.2"])
    run("ip", "netns", "delete", name, check=False)


def clean_leftovers():
    """Namespaces of earlier runs whose process is gone."""
    for name in namespaces():
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if not _alive(pid):
            remove_namespace(name)


class Lab:
    def __init__(self):
        self.tag = "%s%d-" % (PREFIX, os.getpid())
        self.hub = self.tag + "hub"
        self.machines = {}  # name -> ip
        self.made = []

    def ns(self, machine):
        return self.tag + machine

    def start(self):
        clean_leftovers()
        run("ip", "netns", "add", self.hub)
        self.made.append(self.hub)
        run("ip", "-n", self.hub, "link", "set", "lo", "up")
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")

    def add(self, machine, host_number):
        ns = self.ns(machine)
        ip = "%s.%d" % (SUBNET, host_number)
        run("ip", "netns", "add", ns)
        self.made.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        port = "v" + machine[:12]
        run("ip", "-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        run("ip", "-n", self.hub, "link", "set", port, "master", "br0")
        run("ip", "-n", self.hub, "link", "set", port, "up")
        run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        self.machines[machine] = ip
        return ip

    def ip(self, machine):
        return self.machines[machine]

    def cmd(self, machine, args):
        """args run inside machine's namespace."""
        return ["ip", "netns", "exec", self.ns(machine)] + list(args)

    def cut(self, machine, peers=None):
        """Drops machine's traffic with peers (machine names), or with every
        other machine, on its link: what it sends to its own address goes
        over loopback and stays (Patroni reaches its own PostgreSQL so)."""
        ns = self.ns(machine)
        addrs = [self.machines[p] for p in peers] if peers else ["%s.0/24" % SUBNET]
        rules = "table inet kvlcut {\n chain in { type filter hook input priority 0; policy accept;\n"
        for a in addrs:
            rules += "  iifname \"eth0\" ip saddr %s drop\n" % a
        rules += " }\n chain out { type filter hook output priority 0; policy accept;\n"
        for a in addrs:
            rules += "  oifname \"eth0\" ip daddr %s drop\n" % a
        rules += " }\n}\n"
        run("ip", "netns", "exec", ns, "nft", "-f", "-", input=rules)

    def heal(self, machine):
        run("ip", "netns", "exec", self.ns(machine), "nft", "delete", "table", "inet", "kvlcut", check=False)

    def stop(self):
        for ns in reversed(self.made):
            remove_namespace(ns)
        self.made = []
