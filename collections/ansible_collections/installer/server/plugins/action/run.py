# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

"""Reads the token file on the controller, where fleets keep their tokens, and turns a daemon
that cannot be reached into an unreachable host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.errors import AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible_collections.installer.server.plugins.module_utils.installer_api import read_token

# Paths the module opens where it runs: with connection local, the controller.
LOCAL_PATHS = ('ca_path', 'client_cert', 'client_key')


class ActionModule(ActionBase):

    MODULE = 'installer.server.run'
    TRANSFERS_FILES = False

    def _find(self, option, path):
        try:
            return self._find_needle('files', path)
        except AnsibleFileNotFound as e:
            searched = ', '.join(to_text(p) for p in (e.paths or []))
            raise ValueError('%s %s: no such file on the controller (looked in: %s)' % (
                option, path, searched or path))

    def _controller_args(self, args):
        """The module's arguments with the token file read here; ValueError says why not."""
        args = dict(args)
        if args.get('token_file') is not None:
            if args.get('token') is not None:
                raise ValueError('parameters are mutually exclusive: token|token_file')
            args['token'] = read_token(self._find('token_file', args.pop('token_file')))
        if getattr(self._connection, 'transport', None) == 'local':
            for option in LOCAL_PATHS:
                if args.get(option):
                    args[option] = self._find(option, args[option])
        return args

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        try:
            args = self._controller_args(self._task.args)
        except ValueError as e:
            result.update(failed=True, changed=False, msg=to_text(e))
            return result
        result.update(self._execute_module(module_name=self.MODULE, module_args=args,
                                           task_vars=task_vars))
        if result.get('unreachable'):
            # Ansible counts a host unreachable only when its result is not also failed.
            result.pop('failed', None)
        return result
