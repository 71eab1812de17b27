// The Go net/http peer of the side-by-side benchmark: it serves the same front-end files as the
// daemon and runs the same control script the same way (bash -c in its working directory,
// output collected, a JSON reply of code and lines), from the standard library only.
package main

import (
	"bytes"
	"crypto/subtle"
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"os"
	"os/exec"
	"strings"
)

// Only the actions the benchmark sends, with their failure codes; anything else never reaches a
// shell.
var actions = map[string]int{"status": 100010, "check": 100003}

type reply struct {
	Code    int      `json:"code"`
	Message []string `json:"message"`
}

func runScript(words string) (int, []string) {
	cmd := exec.Command("bash", "-c", "./service.sh "+words)
	var out bytes.Buffer
	cmd.Stdout = &out
	cmd.Stderr = &out
	code := 0
	if err := cmd.Run(); err != nil {
		code = -1
		if exit, ok := err.(*exec.ExitError); ok {
			code = exit.ExitCode()
		}
	}
	lines := []string{}
	for _, l := range strings.Split(out.String(), "\n") {
		if l = strings.TrimRight(l, "\r"); l != "" {
			lines = append(lines, l)
		}
	}
	return code, lines
}

func installer(token []byte) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		if subtle.ConstantTimeCompare([]byte(r.FormValue("token")), token) != 1 {
			w.WriteHeader(http.StatusForbidden)
			json.NewEncoder(w).Encode(reply{Code: 999999, Message: []string{"token error"}})
			return
		}
		action := r.FormValue("action")
		failure, ok := actions[action]
		if !ok {
			return
		}
		code, lines := runScript(action)
		resp := reply{Code: 100000, Message: lines}
		if code != 0 {
			resp.Code = failure
		}
		json.NewEncoder(w).Encode(resp)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	dist := flag.String("dist", "dist", "folder holding web/")
	tokenFile := flag.String("token", "installer.token", "file holding the access token")
	flag.Parse()

	token, err := os.ReadFile(*tokenFile)
	if err != nil {
		log.Fatal(err)
	}
	mux := http.NewServeMux()
	mux.Handle("/web/", http.StripPrefix("/web/", http.FileServer(http.Dir(*dist+"/web"))))
	mux.Handle("/installer", installer(bytes.TrimSpace(token)))
	log.Fatal(http.ListenAndServe(*addr, mux))
}
