#!/usr/bin/env bash
echo "service.sh $*"
