"""The connector application: the code tree that the shell starts.

Entry points (called by the shell): ``__main__.main`` (background runtime),
``gui.app.main`` (desktop app), ``gui.controller`` (update and probe),
``core.enroll.main``, ``core.updater.main`` and the macOS helpers in
``platform``.
"""
