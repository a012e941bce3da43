/* expect
run main -> 1005 acc int 1
run main -> 1005 acc int 2
run main -> 1005 acc int 3
global count int 3
global total double 4.5
global initonce int 10
global history[0] int 1
global history[2] int 3
global history[3] int 0
*/
// Globals keep their values from run to run; initialisers run once.
int count;
double total;
int initonce = 7;
int history[4];

int main()
{
	count++;
	total += 1.5;
	history[count - 1] = count;
	initonce++;
	return count;
}
