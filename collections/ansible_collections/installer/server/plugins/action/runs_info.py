# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.installer.server.plugins.action.run import ActionModule as RunAction


class ActionModule(RunAction):

    MODULE = 'installer.server.runs_info'
