"""The tree-swap updater: installs a newer `connector` tree from the hub.

It only orchestrates, as its parts are built apart: `core.refresh` asks the
fetcher (`core.hub`, which reads the hub within every bound) for each
document and hands the bytes to trust (`core.trust`, which decides whether
the hub's signed manifest is believed and does no I/O); what was believed
is saved here, with `core.trust_store`; storage (`core.storage`) takes the
lock, clears what a killed update left, unpacks and swaps. Every bound of
all of them comes from the one UpdaterConfig handed in. The bundle's digest
is checked before anything is unpacked; the new tree is unpacked beside the
per-user tree, its entry points loaded by a child shell, and only then
swapped in, under the lock the shell's own adoption takes.
"""

import datetime
import os
import sys

from connector.core import bundle, config, files, hub_records, last_check, refresh, start_check, storage, trust
from connector.core import controls, machine_key, object_client, proxy, rollout, trust_store
from connector.core.updater_config import DEFAULT, with_settings
from connector.core.errors import ConnectorError, user_line
from connector.core.record import Frozen
from connector.core.versions import installed_version, is_newer, read_version
from connector.core import hub as hub_module
from connector.core import progress as steps
from connector.platform import detect_platform


# The word the runtime's own check starts update-apply with: the
# administrator's hold and window bind it, and no update asked for by hand.
AUTOMATIC = "--automatic"


class UpdateError(ConnectorError):
    pass


class NoHub(UpdateError):
    """Neither the installation's file nor enrolment names a hub."""


class HeldBack(UpdateError):
    """A newer release the administrator's controls hold back from the
    runtime's own check: no failure, and nothing to install."""


class _Refused(UpdateError):
    """A bundle that is not installed, ever: remembered until the hub offers another."""


class UpdateResult(Frozen):
    __slots__ = ("ok", "message", "version")
    _defaults = dict(version="")


def hub_setting(platform=None, hub=None, bounds=DEFAULT):
    """(location, CA file, the installation's settings) of the hub to use:
    `hub` when given, else the environment file's CONNECTOR_HUB when set,
    else the hub enrolment recorded. The CA file is the environment file's
    CONNECTOR_HUB_CA; `bounds`, an UpdaterConfig, bounds the enrolled record."""
    platform = platform or detect_platform()
    settings = config.read(platform)
    location = hub if hub is not None else settings.get("CONNECTOR_HUB")
    if not location and hub is None:
        location = hub_records.enrolled(platform.hub_record_path(), bounds.max_record_bytes)
    if not location:
        raise NoHub(f"no hub is set: name one with CONNECTOR_HUB in {platform.env_path()}, or enrol one as root "
                    f"(tollvane-connector enroll HUB), which records it in {platform.hub_record_path()}")
    return location, settings.get("CONNECTOR_HUB_CA"), settings


def _check(platform, hub, config, progress):
    """(hub, manifest, trust state, the installation's settings) of the hub to use."""
    location, ca_file, settings = hub_setting(platform, hub, config)
    config = with_settings(config, settings)
    token = hub_records.enrolled_token(platform.hub_record_path(), config.max_record_bytes, location,
                                       config.max_address_chars)
    # An address that is none is refused before it is shown.
    where = hub_module.open_hub(location, ca_file, config, proxy.route(settings), token)
    progress(steps.Event(steps.CHECKING, f"checking {files.cut(location)}"))
    manifest, state = refresh.trusted_manifest(where, hub_records.pinned_root(platform, settings, config), settings,
                                               platform.loose_parent_text, config, progress, platform.env_path())
    return where, manifest, state, settings


def _installed_version(platform):
    """What a newer tree must beat."""
    return installed_version(platform.pkg_dir, platform.bootstrap_code_dir)


def _save_news(platform, state, config):
    """Keeps what this check believed that the state does not hold yet
    (where the user has a per-user place at all), so the next check can ask
    the hub whether anything changed since."""
    if state.changed and os.path.isdir(platform.loose_parent_text):
        trust_store.save(state, config.max_state_bytes)


def available(platform=None, hub=None, config=DEFAULT, clock=None):
    """The hub's manifest when it offers a newer tree than the installed one
    (or another, when the installed one is withdrawn) that has not failed
    here before, else None; HeldBack when the release's rollout, or the
    administrator's controls, hold it back from the runtime, whose check
    this is, at clock() (local time; None: now)."""
    platform = platform or detect_platform()
    try:
        _, manifest, state, settings = _check(platform, hub, config, lambda message: None)
        _save_news(platform, state, config)
    except NoHub:
        raise
    except ConnectorError as e:
        raise UpdateError(user_line(e), retry_after=getattr(e, "retry_after", None)) from None
    installed = _installed_version(platform)
    line = _rollout_holds(platform, manifest, installed, lambda event: None)
    if line:
        raise HeldBack(line)
    if state.is_refused(manifest) or not rollout.moves(manifest, installed):
        return None
    if rollout.is_withdrawn(manifest, installed) and installed == read_version(platform.bootstrap_code_dir) \
            and not is_newer(manifest.version, installed):
        raise HeldBack(_own_tree_withdrawn(installed))  # there is nothing older to go back to
    held = _controls_hold(settings, manifest, True, clock, lambda step: None)
    if held:
        raise HeldBack(held)
    return manifest


def _controls_hold(settings, manifest, automatic, clock, progress):
    """The line of the administrator's control that holds the manifest's
    newer release back, or None; an update by hand says which hold it goes
    past. `automatic`: the runtime's own check."""
    wanted = controls.Controls(settings.get(controls.HOLD), settings.get(controls.PIN),
                               settings.get(controls.WINDOW), settings.path)
    now = (clock or datetime.datetime.now)()
    held = controls.held_back(manifest.version, wanted, automatic, now)
    passed = None if held or automatic else controls.passed_hold(wanted, now)
    if passed:
        progress(steps.Event(steps.NOTE, passed))
    return held


def _rollout_holds(platform, manifest, installed, progress):
    """The line saying why this machine does not take the manifest's
    release now (its turn in a staged rollout has not come, or the rollout
    is halted), told to progress as held back; "" when it takes it."""
    if not rollout.staged(manifest, installed):
        return ""  # the machine's key is made only where a rollout needs it
    line = rollout.held_line(manifest, installed, machine_key.key(platform.machine_id_path,
                                                                   platform.loose_parent_text))
    if line:
        progress(steps.Event(steps.HELD, line, version=installed))
    return line


def _download(where, manifest, partial, progress, config):
    """Copies the bundle into `partial` (a storage.PartialBundle), going on
    from what an earlier try left where the hub allows it; returns its
    sha256. A download that breaks after it made progress goes on at once,
    a bounded number of times; what it got is kept for the next update."""
    shown = steps.DownloadMeter(progress, manifest.version)
    tries = 0
    while True:
        tries += 1
        have = partial.have
        if have:
            text = f"resuming at {steps.amount(have, manifest.size)}" if manifest.size else \
                f"resuming after {have // 1000} kB"
            progress(steps.Event(steps.RESUMING, text, have, manifest.size, manifest.version))
        try:
            digest = where.download(manifest.bundle, partial.file, manifest.size, shown, have, partial.if_range,
                                    partial.started)
            partial.file.flush()
        except hub_module.HubError as e:
            partial.stopped()
            # A hub too slow for the bounds is not asked again at once.
            if partial.have > have and tries < config.download_tries and not isinstance(e, hub_module.TooSlow):
                continue
            raise
        except OSError as e:
            # The hub wraps its own errors, so this is the local copy failing
            # (a full disk): this machine's trouble, named with the bundle.
            raise UpdateError(f"cannot store the bundle {files.shown(manifest.bundle)}: {e.strerror or e}") from None
        if partial.offset and digest != manifest.sha256 and tries < config.download_tries:
            # Two answers' bytes that do not make the bundle: the file changed
            # under the same validator. Once more, whole, before it is refused.
            partial.have, partial.if_range = 0, ""
            continue
        return digest


def _install(platform, manifest, archive, starts, limits):
    """Unpacks the bundle within `limits` (a bundle.Limits, None: the
    reader's own), checks what it holds and swaps it in."""
    if not manifest.version.isprintable():
        raise UpdateError(f"the manifest's version {files.shown(manifest.version)} is not a line of text")
    with storage.unpacked(platform.loose_parent, archive, manifest.bundle, limits) as tree:
        got = read_version(tree)
        if got != manifest.version:
            raise UpdateError(f"the bundle holds version {files.shown(got)}, the manifest says "
                              f"{files.shown(manifest.version)}")
        # The flush goes on while the child loads the tree: the one waits for
        # the disk, the other for the processor.
        starts(tree, storage.flush)
        # Then the byte code the child and the compiling ahead wrote meanwhile:
        # torn by a power cut under a right header, it fails the import
        # ("bad marshal data") instead of being compiled again.
        storage.flush(tree, caches_only=True)
        storage.swap_in(platform, tree)


def _refuse(state, config, manifest, reason, message=None):
    """Remembers a bundle that must never be installed, and says so."""
    state.refused = {"version": manifest.version, "sha256": manifest.sha256, "reason": reason}
    trust_store.save(state, config.max_state_bytes)
    return _Refused(message or reason)


def apply_update(progress, platform=None, hub=None, config=DEFAULT, automatic=False, clock=None):
    """Checks the hub and installs a newer tree; returns an UpdateResult,
    which is also this user's last check from now on. progress(event) takes
    each step as a `core.progress.Event` (`core.progress.lines` makes one
    that prints their lines). `automatic`: started by the runtime's own
    check, which the administrator's hold and window bind, at clock()
    (local time; None: now); a pin binds every update.

    A failure leaves the installed tree as it was. Everything from the
    download to the swap happens under the tree lock, so that the next
    update, whatever it comes to, can tell what a killed one left behind
    and remove it."""
    platform = platform or detect_platform()
    held_back = []  # the result's phase tells a release held back, whichever part held it

    def told(step):
        if steps.event(step).phase == steps.HELD:
            held_back.append(step)
        progress(step)
    result = _apply_update(told, platform, hub, config, automatic, clock)
    if result.ok:
        text = f"up to date ({result.version or 'no version'})" if result.message == "up to date" else result.message
    else:
        text = f"update failed: {result.message}"
    last_check.write(platform, result.ok, text, held=bool(held_back))
    return result


def _apply_update(progress, platform, hub, config, automatic, clock):
    keep = None  # the downloads a sweep keeps: all, until the hub's manifest names one
    try:
        where, manifest, state, settings = _check(platform, hub, config, progress)
        keep = storage.partial_names(manifest.sha256)
        installed = _installed_version(platform)
        held = _rollout_holds(platform, manifest, installed, progress)
        if held:
            return _stays(platform, state, config, keep, UpdateResult(True, held, installed))
        if not rollout.moves(manifest, installed):
            return _stays(platform, state, config, keep, UpdateResult(True, "up to date", installed), progress,
                          steps.Event(steps.UP_TO_DATE, f"up to date ({files.cut(installed or 'no version')})",
                                      version=installed))
        held = _controls_hold(settings, manifest, automatic, clock, progress)
        if held:
            return _stays(platform, state, config, keep, UpdateResult(True, held, installed), progress,
                          steps.Event(steps.HELD, held, version=manifest.version))
        with storage.locked(platform, config.lock_timeout, keep=keep):
            trust_store.save(state, config.max_state_bytes)  # the serial and root just believed: never less from now on
            installed = _installed_version(platform)  # another process may have been first
            if not rollout.moves(manifest, installed):
                progress(steps.Event(steps.UP_TO_DATE, f"up to date ({files.cut(installed)})", version=installed))
                return UpdateResult(True, "up to date", installed)
            withdrawn = rollout.is_withdrawn(manifest, installed)
            if withdrawn:
                boot = read_version(platform.bootstrap_code_dir)
                if not is_newer(manifest.version, boot):
                    return _back_to_bootstrap(platform, installed, boot, progress)
            if state.is_refused(manifest):
                raise UpdateError(f"{files.cut(manifest.version)} was refused before ({state.refused.get('reason')}); "
                                  f"{files.cut(installed or 'no version')} stays until the hub offers another bundle")
            if withdrawn:
                progress(steps.Event(steps.NOTE, f"{files.cut(installed)} is withdrawn by the hub; going back to "
                                     f"{files.cut(manifest.version)}"))

            def starts(tree, meanwhile, unchanged=lambda: None):
                failed = start_check.load_in_child(platform, tree, config, meanwhile)
                if failed:
                    unchanged()  # raises where the tree was changed under the check: no fault of the release's
                    raise _refuse(state, config, manifest, f"it does not start: {failed}",
                                  f"{files.cut(manifest.version)} does not start ({failed}); "
                                  f"{files.cut(installed or 'no version')} stays")
            if _from_objects(platform, where, manifest, state, progress, config, starts):
                return _installed(platform, manifest, progress)
            progress(steps.Event(steps.DOWNLOADING, f"downloading {files.cut(manifest.bundle)} "
                                 f"({files.cut(manifest.version)})", total=manifest.size, version=manifest.version))
            limit = manifest.size if manifest.size is not None else config.max_bundle_bytes
            with storage.partial_bundle(platform.loose_parent, manifest.sha256, str(where), limit,
                                        config.max_partial_record_bytes) as partial:
                digest = _download(where, manifest, partial, progress, config)
                archive = partial.path
                progress(steps.Event(steps.VERIFYING, "verifying sha256", version=manifest.version))
                try:
                    trust.check_bundle(manifest, digest)
                except trust.TrustError as e:
                    raise _refuse(state, config, manifest, str(e)) from None
                progress(steps.Event(steps.INSTALLING, f"installing {files.cut(manifest.version)}",
                                     version=manifest.version))
                try:
                    _install(platform, manifest, archive, starts, config.bundle)
                except bundle.CannotWrite:
                    raise  # this machine's trouble, not the bundle's: not remembered
                except bundle.BundleError as e:
                    raise _refuse(state, config, manifest, user_line(e)) from None
        return _installed(platform, manifest, progress)
    except hub_module.UntrustedCertificate as e:
        message = e.with_fix(platform.env_path())
    # Every layer words its own errors, the system's refusals among them
    # (errors.SystemRefusal); anything else, a RecursionError or a
    # MemoryError, is a bug, and is reported as one.
    except ConnectorError as e:
        message = user_line(e)
    storage.sweep(platform, keep)
    progress(steps.Event(steps.FAILED, f"update failed: {message}"))
    return UpdateResult(False, message)


def _stays(platform, state, config, keep, result, progress=None, event=None):
    """`result` of an update that installs nothing: what the hub said kept,
    what a killed update left swept, then `event` told."""
    _save_news(platform, state, config)
    storage.sweep(platform, keep)
    if event is not None:
        progress(event)
    return result


def _own_tree_withdrawn(version):
    return (f"{files.cut(version)} is withdrawn by the hub, but it is the installation's own tree, which "
            f"stays until the installation is upgraded")


def _back_to_bootstrap(platform, withdrawn, boot, progress):
    """Leaves the withdrawn per-user tree for the installation's own (at
    version `boot`), as far back as a version may go: the shell runs no
    per-user tree older than the bootstrap tree, so a copy of that tree
    takes its place."""
    if withdrawn == boot:
        line = _own_tree_withdrawn(withdrawn)
        progress(steps.Event(steps.HELD, line, version=withdrawn))
        return UpdateResult(True, line, withdrawn)
    progress(steps.Event(steps.NOTE, f"{files.cut(withdrawn)} is withdrawn by the hub; going back to "
                         f"{files.cut(boot)}, the installation's own tree"))
    progress(steps.Event(steps.INSTALLING, f"installing {files.cut(boot)}", version=boot))
    with storage.copied(platform.loose_parent, platform.bootstrap_code_dir) as tree:
        storage.flush(tree)
        storage.swap_in(platform, tree)
    line = f"installed {files.cut(boot)}, the installation's own tree"
    progress(steps.Event(steps.INSTALLED, line, version=boot))
    return UpdateResult(True, line, boot)


def _installed(platform, manifest, progress):
    progress(steps.Event(steps.INSTALLED, f"installed {files.cut(manifest.version)}", version=manifest.version))
    if _in_roots_home(platform):
        progress(steps.Event(steps.NOTE, f"(that is root's own copy, in {platform.pkg_dir}; each user's copy is "
                             f"updated by that user's own `tollvane-connector update`, or by their runtime by "
                             f"itself, once in every CONNECTOR_SYNC_SECONDS (four hours unless "
                             f"{platform.env_path()} sets it))"))
    return UpdateResult(True, f"installed {files.cut(manifest.version)}", manifest.version)


def _from_objects(platform, where, manifest, state, progress, config, starts):
    """Installs the tree from the hub's objects, fetching only what the
    installed tree and the cache lack; True once it is installed, False,
    said in one line, when its bundle is to be fetched instead: the hub has
    no objects of it, one is missing or damaged, or so much changed that
    the bundle costs less. A signed tree that holds what no tree may is
    refused, as its bundle would be."""
    version = files.cut(manifest.version)
    if manifest.objects is None:
        progress(steps.Event(steps.NOTE, f"the hub has no objects of {version}: fetching its bundle"))
        return False
    source = platform.pkg_dir if os.path.isdir(platform.pkg_dir) else platform.bootstrap_code_dir

    def on_plan(plan, to_fetch):
        if to_fetch > config.objects_share * max(plan.tree_bytes, 1):
            raise object_client.Unavailable(f"{steps.amount(to_fetch, plan.tree_bytes)} of {version} changed")
        progress(steps.Event(steps.DOWNLOADING, f"fetching {_bytes(to_fetch)} of {version} "
                             f"({_bytes(plan.tree_bytes)} in all)", 0, to_fetch, manifest.version))
        meter = steps.DownloadMeter(progress, manifest.version)
        # Under a kilobyte there is nothing to show the way of.
        return meter if to_fetch >= 1000 else lambda done, total: None
    try:
        with object_client.staged(platform, where, manifest.objects, source, config, on_plan) as staged:
            got = read_version(staged.tree)
            if got != manifest.version:
                raise UpdateError(f"the objects hold version {files.shown(got)}, the manifest says "
                                  f"{files.shown(manifest.version)}")
            progress(steps.Event(steps.INSTALLING, f"installing {version}", version=manifest.version))
            starts(staged.tree, storage.flush, staged.check_shared)
            storage.flush(staged.tree, caches_only=True)
            staged.check_shared()
            storage.swap_in(platform, staged.tree)
            try:
                object_client.record_installed(platform, platform.pkg_dir, staged)
            except (OSError, ConnectorError) as e:
                # The tree is in place: without its hashes the next update only reads it again.
                progress(steps.Event(steps.NOTE, f"the installed tree's hashes are not kept "
                                     f"({user_line(e) if isinstance(e, ConnectorError) else e.strerror or e}); the "
                                     f"next update hashes it again"))
    except object_client.Unavailable as e:
        progress(steps.Event(steps.NOTE, f"{user_line(e)}: fetching the bundle"))
        return False
    except object_client.Refused as e:
        raise _refuse(state, config, manifest, f"refusing the objects of {version}: {e}") from None
    return True


def _bytes(n):
    return f"{n} bytes" if n < 1000 else f"{n // 1000} kB" if n < 1000 * 1000 else f"{n / 1e6:.1f} MB"


def _in_roots_home(platform):
    """True for root updating the copy in its own home (sudo and su set HOME so), which an
    administrator may take for the users' copies."""
    if os.name == "nt" or os.geteuid() != 0:
        return False
    import pwd
    home = pwd.getpwuid(0).pw_dir
    return os.path.commonpath([os.path.realpath(platform.loose_parent_text), os.path.realpath(home)]) == \
        os.path.realpath(home)


def _print(message):
    print(message, flush=True)


def main(words):
    """`update-apply`: ["apply"] or ["apply", "--hub", LOCATION], each
    with AUTOMATIC after "apply" when the runtime's own check starts it."""
    if words == ["apply", start_check.CHECK_WORD]:
        return start_check.check_tree()
    automatic = words[1:2] == [AUTOMATIC]
    rest = words[2:] if automatic else words[1:]
    if not words or words[0] != "apply" or len(rest) not in (0, 2) or (rest and rest[0] != "--hub"):
        print("usage: tollvane-connector update-apply [--hub LOCATION]", file=sys.stderr)
        return 2
    result = apply_update(steps.lines(_print), hub=rest[1] if rest else None, automatic=automatic)
    return 0 if result.ok else 1
